# SPDX-License-Identifier: MIT
"""What a run on the simulated bus must show, derived from its drives' faults.

The model follows the documented behaviour of the program (the run sequence,
the scan, the transfers, the reprogram broadcast, the bus reset and the
report) and of the simulated drives (docs/simulated-bus.md): which commands
each drive receives, how it answers each of them, and so which status lines
the program paints on each drive's row and which report line it writes.

Sense summaries are derived byte for byte: a request block keeps the bytes of
its last command (CDB at byte 64, sense data behind it) until a reset clears
it, and a command that ends without sense data shows whatever the block holds.

Timing is kept out of the model on purpose: the matrix only uses delays that
lie far inside or far outside the program's polling limits (0.3 s against
1.1 s and 2.1 s; 1.6 s between them; 5 s beyond both), and drives that stay
busy after reprogramming either for less than the 30-second countdown or for
longer than the whole run (two hours).
"""

from dataclasses import dataclass, field

CHUNK = 31658
SENSE_LENGTH = 19          # the program's sense allocation length
KIND_DRIVE, KIND_LOADER = 0x01000000, 0x02000000

NAMES = {0x00: "Test_Unit_Ready", 0x01: "Rewind", 0x12: "Inquiry", 0x3B: "Write_Buffer",
         0x1B: "Unloading", 0xE0: "Reprogram start"}

VENDOR = "KESTREL"
PRODUCTS = {1: "KMT-2000", 2: "KMT-4000", 3: "KMT-6000"}
IMAGE_REVISION = "0200"
GROUP_OFFSETS = [126632, 264960, 391592, 524288, 650920]
LINE_WIDTH = 74             # a drive's status line: columns 4 to 77


def chunks_of(family):
    return 20 if family == 3 else 12


def sense_bytes(key, asc, ascq, b15=0, b16=0, b17=0):
    s = [0] * 18
    s[0], s[2], s[7], s[12], s[13], s[15], s[16], s[17] = 0x70, key, 10, asc, ascq, b15, b16, b17
    return s


def field_sense(key, asc, field_pointer, cdb):
    return sense_bytes(key, asc, 0, 0x80 | (0x40 if cdb else 0), field_pointer >> 8, field_pointer & 0xFF)


@dataclass
class DriveDescription:
    """One --drive text: ID, family and fault keys."""
    id: int
    family: int
    keys: dict = field(default_factory=dict)   # key -> value (True for flags)

    def text(self):
        parts = [f"{self.id}:{PRODUCTS[self.family]}"]
        for k, v in self.keys.items():
            if v is True:
                parts.append(k)
            elif isinstance(v, (list, tuple)):
                parts.extend(f"{k}={x}" for x in v)
            else:
                parts.append(f"{k}={v}")
        return ",".join(parts)


class Answer:
    GOOD, CHECK, NO_ANSWER, HANG = "good", "check", "no-answer", "hang"

    def __init__(self, kind, latency_ms=0, sense=None):
        self.kind, self.latency_ms, self.sense = kind, latency_ms, sense or []


class Drive:
    """A simulated drive's state and its answer to each command."""

    def __init__(self, desc: DriveDescription):
        k = desc.keys
        self.desc = desc
        self.family = desc.family
        self.revision = str(k.get("rev", "0100"))
        self.extra = "0001"
        self.new_extra = k.get("new-extra")
        self.inquiry_bytes = int(k.get("inquiry-bytes", 40))
        self.awake = "second-scan-only" not in k
        self.cartridge = "no-cartridge" not in k
        self.loading_left = int(k.get("ready-after", 0))
        self.write_protect = "write-protect" in k
        self.vanish = "vanish" in k
        self.keep_rev = "keep-rev" in k
        self.tape_unwritable = "tape" in k   # the matrix names only a file that cannot be made
        self.busy_forever = int(k.get("busy-ms", 20000)) >= 7200000
        fw = str(k.get("fail-write", "0"))
        self.fail_write = int(fw.split(":")[0])
        self.fail_sense = (0x04, 0x44, 0x00)
        if ":" in fw:
            kk, rest = fw.split(":", 1)[1].split("-")
            a, q = rest.split(":")
            self.fail_sense = (int(kk, 16), int(a, 16), int(q, 16))
        self.reject = {int(x, 16) for x in _as_list(k.get("reject"))}
        self.hang = {int(x, 16) for x in _as_list(k.get("hang"))}
        self.late = {}
        for x in _as_list(k.get("late")):
            op, ms = x.split(":")
            self.late[int(op, 16)] = int(ms)
        self.vanished = False
        self.busy = False            # busy after reprogramming, for the rest of the run
        self.unit_attention = False
        self.at_beginning = True
        self.write_count = 0
        self.buffer0 = None          # what buffer offset 0 holds: ("image", family, rev) or ("header", sig, kind)

    # The identity fields of the INQUIRY data, as the program receives them.
    def inquiry(self, allocation):
        n = self.inquiry_bytes
        d = [0] * max(n, 40)
        d[0], d[1], d[2], d[3] = 0x01, 0x80, 0x02, 0x02
        d[4] = n - 5 if n >= 5 else 0
        for i, c in enumerate(VENDOR.ljust(8)):
            d[8 + i] = ord(c)
        for i, c in enumerate(PRODUCTS[self.family].ljust(16)):
            d[16 + i] = ord(c)
        for i, c in enumerate(self.revision.ljust(4)):
            d[32 + i] = ord(c)
        for i, c in enumerate(self.extra.ljust(4)):
            d[36 + i] = ord(c)
        d = d[:n][:allocation]
        return d + [0] * (41 - len(d))

    def medium_problem(self):
        if not self.cartridge:
            return sense_bytes(0x02, 0x3A, 0x00)
        if self.loading_left > 0:
            return sense_bytes(0x02, 0x04, 0x01)
        return None

    def execute(self, cdb, data_image=None):
        """The answer to one command; data_image describes what a WRITE
        BUFFER carries at buffer offset 0 (or None)."""
        op = cdb[0]
        if not self.awake or self.vanished or self.busy:
            return Answer(Answer.NO_ANSWER, 250)
        if op in self.hang:
            return Answer(Answer.HANG)
        if op != 0x12 and self.unit_attention:
            self.unit_attention = False
            a = Answer(Answer.CHECK, 2, sense_bytes(0x06, 0x29, 0x00))
        elif op in self.reject:
            a = Answer(Answer.CHECK, 2, sense_bytes(0x05, 0x20, 0x00))
        elif op == 0x12:
            a = Answer(Answer.GOOD, 3)
        elif op == 0x00:
            if not self.cartridge:
                a = Answer(Answer.CHECK, 2, sense_bytes(0x02, 0x3A, 0x00))
            elif self.loading_left > 0:
                self.loading_left -= 1
                a = Answer(Answer.CHECK, 2, sense_bytes(0x02, 0x04, 0x01))
            else:
                a = Answer(Answer.GOOD, 2)
        elif op == 0x01:
            s = self.medium_problem()
            if s:
                a = Answer(Answer.CHECK, 2, s)
            else:
                a = Answer(Answer.GOOD, 1000)
                self.at_beginning = True
        elif op == 0x1B:
            s = self.medium_problem()
            if s:
                a = Answer(Answer.CHECK, 2, s)
            else:
                a = Answer(Answer.GOOD, 10000)
                self.cartridge = False
                self.at_beginning = True
        elif op == 0x3B:
            a = self.write_buffer(cdb, data_image)
        elif op == 0xE0:
            if cdb[1] == 0x1A:
                a = self.write_tape()
            elif cdb[1] == 0x1B and self.family == 1:
                a = self.reprogram()
            else:
                a = Answer(Answer.CHECK, 2, field_sense(0x05, 0x24, 1, True))
        else:
            a = Answer(Answer.CHECK, 2, sense_bytes(0x05, 0x20, 0x00))
        if op in self.late:
            a.latency_ms = self.late[op]
        return a

    def write_buffer(self, cdb, data_image):
        mode = cdb[1] & 0x1F
        if mode == 5 and self.family == 1:
            return Answer(Answer.CHECK, 2, field_sense(0x05, 0x24, 1, True))
        if mode == 2:
            self.write_count += 1
            if self.write_count == self.fail_write:
                return Answer(Answer.CHECK, 33, sense_bytes(*self.fail_sense))
            offset = cdb[3] << 16 | cdb[4] << 8 | cdb[5]
            if offset == 0:
                self.buffer0 = data_image
            return Answer(Answer.GOOD, 33)
        # Mode 5 without data: the drive acts on what its buffer holds.
        b = self.buffer0
        if b and b[0] == "image":
            return self.reprogram()
        if b and b[0] == "header" and b[1] != 0:
            return self.write_tape()
        return Answer(Answer.CHECK, 100, field_sense(0x05, 0x26, 0, False))

    def reprogram(self):
        b = self.buffer0
        if not b or b[0] != "image":
            return Answer(Answer.CHECK, 100, field_sense(0x05, 0x26, 0, False))
        if b[1] != self.family:
            return Answer(Answer.CHECK, 100, field_sense(0x05, 0x26, 8, False))
        if not self.keep_rev:
            self.revision = b[2]
        if self.new_extra is not None:
            self.extra = str(self.new_extra).ljust(4)
        self.unit_attention = True
        self.vanished = self.vanish
        self.busy = self.busy_forever
        return Answer(Answer.GOOD, 100)

    def write_tape(self):
        s = self.medium_problem()
        if s:
            return Answer(Answer.CHECK, 2, s)
        if self.write_protect:
            return Answer(Answer.CHECK, 2, sense_bytes(0x07, 0x27, 0x00))
        b = self.buffer0
        signature_family = b[1] if b and b[0] == "header" else 0
        kind = b[2] if b and b[0] == "header" else -1
        if signature_family != self.family:
            return Answer(Answer.CHECK, 100, field_sense(0x05, 0x26, 484, False))
        kind_ok = kind == 0 if self.family == 1 else kind in (KIND_DRIVE, KIND_LOADER)
        if not kind_ok:
            return Answer(Answer.CHECK, 100, field_sense(0x05, 0x26, 488, False))
        if self.tape_unwritable:
            return Answer(Answer.CHECK, 60000, sense_bytes(0x03, 0x0C, 0x00))
        self.at_beginning = False
        return Answer(Answer.GOOD, 60000)

    def reset(self):
        if self.vanished or self.busy:
            return Answer(Answer.NO_ANSWER, 250)
        self.awake = True
        self.unit_attention = True
        return Answer(Answer.GOOD, 5)


def _as_list(v):
    if v is None:
        return []
    return list(v) if isinstance(v, (list, tuple)) else [v]


class Block:
    """A request block's bytes from 64 on (CDB, then sense data)."""

    def __init__(self):
        self.bytes = [0] * 39
        self.cdb_length = 0

    def load(self, cdb):
        self.cdb_length = len(cdb)
        for i, b in enumerate(cdb[:12]):
            self.bytes[i] = b

    def complete(self, sense):
        for i, b in enumerate(sense[:SENSE_LENGTH]):
            if self.cdb_length + i < 39:
                self.bytes[self.cdb_length + i] = b

    def clear(self):
        self.bytes = [0] * 39
        self.cdb_length = 0

    def summary(self):
        at = self.cdb_length
        return "%02X-%02X:%02X-%02X" % (self.bytes[at + 2], self.bytes[at + 12], self.bytes[at + 13],
                                         self.bytes[at + 16])


class ProgramExit(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


@dataclass
class Run:
    """One run of the matrix: mode, family, drives, options, keys."""
    mode: str                   # tape, loader, scsi, both
    family: int
    drives: list                # DriveDescription
    long_inquiry: bool = False
    no_bus_reset: bool = False
    target_id: int = 7
    keys: str = "one"           # one, two, out, decline

    KEY_TEXT = {"one": "\\r99", "two": "\\r9099", "out": "\\r90", "decline": "n\\r"}

    def program_args(self, image):
        args = {"tape": ["-t"], "loader": ["-ta"], "scsi": ["-s"], "both": ["-t", "-s"]}[self.mode][:]
        args += [f"-e{self.family}", f"-d{2 * self.family}"]
        if self.long_inquiry:
            args.append("-li")
        if self.no_bus_reset:
            args.append("-dr")
        if self.target_id != 7:
            args.append(f"-id{self.target_id}")
        args.append(f"-f{image}")
        return args

    def key_script(self):
        return self.KEY_TEXT[self.keys]


class Expected:
    def __init__(self):
        self.exit_code = 0
        self.rows = {}              # screen row -> painted status lines, in order
        self.reports = []           # per cycle that reaches it: the report lines
        self.opening_ids = []       # IDs listed by the opening scan
        self.time_over_loading = False
        self.reprogrammed = []      # per cycle: IDs that received the reprogram command
        self.push_prompts = 0       # cycles that reach "Push 0..9 key"


def visible(data, first, last):
    return "".join(chr(b) for b in data[first:last + 1] if b > 32)


class Model:
    """Runs the program's sequence against model drives."""

    def __init__(self, run: Run):
        self.run = run
        self.drives = {d.id: Drive(d) for d in run.drives}
        self.blocks = {i: Block() for i in range(7)}
        self.e = Expected()
        tape = run.mode in ("tape", "loader", "both")
        self.tape = tape
        self.scsi = run.mode in ("scsi", "both")
        self.loader = run.mode == "loader"
        self.inquiry_length = 40 if run.long_inquiry else 36
        self.status = [255] * 7
        self.order = [255] * 7
        self.ident_before = [""] * 7
        self.extra_before = [""] * 7
        self.ident_after = [""] * 7
        self.extra_after = [""] * 7
        self.sense = [""] * 7
        self.e0_variant = 0x1B      # byte 1 of the vendor command as the templates hold it
        self.current_row = None     # the status row the current text window is on
        self.current_target = None  # whose line that row is
        self.keys = list({"one": "9 9", "two": "9 0 9 9", "out": "9 0", "decline": ""}[run.keys].split())

    # -- one command through runCommand: post, poll up to the limit -------
    def run_command(self, target, cdb, retries, data_image=None):
        block = self.blocks[target]
        block.load(cdb)
        drive = self.drives.get(target)
        limit_ms = 1100 if retries == 10 else 2100
        if drive is None:
            answer = Answer(Answer.NO_ANSWER, 250)
        else:
            answer = drive.execute(cdb, data_image)
        seen = answer.kind != Answer.HANG and answer.latency_ms < limit_ms
        if not seen:
            self.sense[target] = block.summary()
            return 255
        if answer.kind == Answer.GOOD:
            self.sense[target] = ""
            return 1
        if answer.kind == Answer.CHECK:
            block.complete(answer.sense)
        self.sense[target] = block.summary()
        return 4

    def paint(self, target, text):
        row = self.order[target] + 13
        self.e.rows.setdefault(row, []).append(text)
        self.current_row = row
        self.current_target = target

    def append(self, text):
        if self.current_row is not None:
            self.e.rows[self.current_row][-1] += text

    def add_to_line(self, text):
        """A transfer's status line never wraps: text that would run past
        its 74 columns is left out whole."""
        if self.current_row is not None and len(self.e.rows[self.current_row][-1]) + len(text) <= LINE_WIDTH:
            self.append(text)

    def leave_rows(self):
        self.current_row = None
        self.current_target = None

    def scan_ids(self):
        t = self.run.target_id
        return [t] if t < 7 else list(range(7))

    # -- the scan -------------------------------------------------------
    def scan(self, which):
        if which == 1:
            self.status = [255] * 7
            self.order = [255] * 7
        found = 0
        listed = []
        for i in self.scan_ids():
            ident = extra = ""
            inq = [0x12, 0, 0, 0, self.inquiry_length, 0]
            if self.run_command(i, inq, 10) == 1:
                found += 1
                self.order[i] = found
                self.status[i] = i
                data = self.drives[i].inquiry(self.inquiry_length)
                ident = visible(data, 8, 13) + " " + visible(data, 16, 25) + " " + visible(data, 32, 35)
                if self.run.long_inquiry:
                    extra = visible(data, 36, self.inquiry_length - 1)
                self.run_command(i, [0, 0, 0, 0, 0, 0], 10)
                listed.append(i)
            if which == 1:
                self.ident_before[i], self.extra_before[i] = ident, extra
            else:
                self.ident_after[i], self.extra_after[i] = ident, extra
        return listed

    def taking_part(self):
        return [i for i in range(7) if self.status[i] < 15]

    # -- the cartridge wait -------------------------------------------------------
    def wait_for_cartridge(self):
        self.leave_rows()
        self.e0_variant = 0x1A
        for _ in range(61):
            part = self.taking_part()
            ready = sum(1 for i in part if self.run_command(i, [0, 0, 0, 0, 0, 0], 10) == 1)
            if ready == len(part):
                return
        self.e.time_over_loading = True
        raise ProgramExit(0)

    # -- Parts 6.2 and 6.3 ------------------------------------------------
    def fail_line(self, target):
        self.add_to_line(" fail " + self.sense[target])
        self.status[target] = 64

    def read_batch(self, dots):
        # The progress goes to the line painted last unless its drive has
        # failed: that line keeps its failure.
        if self.current_target is None or self.status[self.current_target] < 15:
            self.append(" reading disk " + "." * dots)

    def send_chunks(self, tape_layout):
        n = chunks_of(self.run.family)
        offset = 0
        for c in range(n):
            if c == 0:
                self.read_batch(6)
            elif c == 7:
                self.read_batch(6)
            elif c == 14:
                self.read_batch(5)
            if tape_layout:
                offset = GROUP_OFFSETS[c // 4] if c % 4 == 0 else offset + CHUNK
            image = ("image", self.run.family, IMAGE_REVISION) if c == 0 and offset == 0 else ("body",)
            for i in self.taking_part():
                self.paint(i, f"ID:{i} writing buffer " + "." * (c + 1))
                cdb = [0x3B, 2, 0, offset >> 16 & 255, offset >> 8 & 255, offset & 255, 0, 0x7B, 0xAA, 0]
                if self.run_command(i, cdb, 10, image) != 1:
                    self.fail_line(i)
            if not tape_layout:
                offset += CHUNK

    def write_tape_image(self):
        signature = self.run.family
        kind = 0 if self.run.family == 1 else (KIND_LOADER if self.loader else KIND_DRIVE)
        for i in self.taking_part():
            self.paint(i, f"ID:{i} writing vendor buffer ")
            for k in range(4):
                offset = k * CHUNK
                cdb = [0x3B, 2, 0, offset >> 16 & 255, offset >> 8 & 255, offset & 255, 0, 0x7B, 0xAA, 0]
                self.add_to_line(".")
                image = ("header", signature, kind) if k == 0 else ("body",)
                if self.run_command(i, cdb, 20, image) != 1:
                    self.fail_line(i)
        self.send_chunks(True)

    def download_image(self):
        self.e0_variant = 0x1B
        self.send_chunks(False)

    # -- the broadcasts -------------------------------------------------------
    def broadcast(self, opcode):
        part = self.taking_part()
        for i in part:
            self.paint(i, f"ID:{i} {NAMES[opcode]}")
        failed = set()
        got = []
        for i in part:
            if opcode == 0xE0 and self.run.family in (2, 3):
                cdb = [0x3B, 5, 0, 0, 0, 0, 0, 0, 0, 0]
            elif opcode == 0xE0:
                cdb = [0xE0, self.e0_variant, 0, 0, 0, 0]
            elif opcode == 0x01:
                cdb = [0x01, 0, 0, 0, 0, 0]
            else:
                cdb = [0x1B, 0, 0, 0, 0, 0]
            got.append(i)
            block = self.blocks[i]
            block.load(cdb)
            answer = self.drives[i].execute(cdb)
            if answer.kind == Answer.HANG:
                self.sense[i] = "Time over"
                failed.add(i)
            elif answer.kind != Answer.GOOD:
                if answer.kind == Answer.CHECK:
                    block.complete(answer.sense)
                self.sense[i] = block.summary()
                failed.add(i)
        if opcode == 0xE0:
            self.e.reprogrammed.append(got)
        for i in part:
            if i in failed:
                self.paint(i, f"ID:{i} {NAMES[opcode]} fail {self.sense[i]}")
                self.status[i] = 64
            else:
                self.paint(i, f"ID:{i} {NAMES[opcode]} good")

    # -- the bus reset -------------------------------------------------------
    def bus_reset(self):
        if self.run.no_bus_reset:
            return
        for i in self.scan_ids():
            self.blocks[i].clear()
            if i in self.drives:
                self.drives[i].reset()
            self.blocks[i].clear()

    # -- the changer loop -------------------------------------------------------
    def report(self):
        lines = []
        li = self.run.long_inquiry
        for i in range(7):
            s = self.status[i]
            if s == 255:
                continue
            if s >= 15:
                lines.append(f" ID:{i} Fail, error code: {self.sense[i]}")
                continue
            line = f" ID:{i} {self.ident_before[i]}"
            if li:
                line += " " + self.extra_before[i]
            line += " -> " + self.ident_after[i]
            if li:
                line += " " + self.extra_after[i]
            if self.ident_before[i] == "" or self.ident_after[i] == "":
                line += " Fail"
            elif self.ident_after[i] != self.ident_before[i]:
                line += " Good"
            elif li and self.extra_after[i] != self.extra_before[i]:
                line += " Good"
            else:
                line += " Changeless"
            lines.append(line)
        return lines

    def next_key(self):
        if not self.keys:
            raise ProgramExit(255)
        return self.keys.pop(0)

    def cycle(self):
        self.leave_rows()
        self.scan(1)
        if self.tape:
            self.wait_for_cartridge()
        self.leave_rows()
        if self.tape:
            self.write_tape_image()
        if self.scsi:
            self.download_image()
        self.broadcast(0xE0)
        if self.tape:
            self.broadcast(0x01)
            self.broadcast(0x1B)
        if self.scsi:
            self.leave_rows()
            self.bus_reset()
            self.scan(2)   # sets the status back for every ID that answers
            self.e.reports.append(self.report())
        self.leave_rows()
        self.e.push_prompts += 1
        self.next_key()                # "Push 0..9 key"
        return self.next_key() == "0"  # the menu

    def simulate(self):
        try:
            self.e.opening_ids = self.scan(1)
            if self.run.keys == "decline":
                raise ProgramExit(0)
            while self.cycle():
                self.bus_reset()
        except ProgramExit as x:
            self.e.exit_code = x.code
        return self.e
