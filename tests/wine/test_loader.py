"""What the Windows loader reads before the program runs. The import table,
against the oldest Windows the program is meant for: the first Windows 95 with
the first MSVCRT.DLL, Windows 98 and NT 4.0; the loader refuses to start a program
that imports a name its system's DLL does not export. And the relocations,
which let Vista and later load it at a random address. And where its SSE and
MMX instructions lie: Windows 95 and every system before Windows 7 SP1 must
never reach one."""
import os
import re
import subprocess
import tempfile
import unittest

import bench

EXPORTS = os.path.join(bench.TOP, "..", "shared", "windows-exports")
FIRST_MSVCRT = "the first msvcrt.dll (Visual C++ 4.2, Windows NT 4.0)"

# No list tells when these came: the imports of today, each with its oldest
# Windows. A new import fails until it is added here on purpose.
USER32 = {
    "DialogBoxParamA",  # Windows 95, NT 3.1
    "EndDialog",  # Windows 95, NT 3.1
    "GetDlgItem",  # Windows 95, NT 3.1
    "MessageBoxA",  # Windows 95, NT 3.1
    "MsgWaitForMultipleObjects",  # Windows 95, NT 3.1
    "PeekMessageA",  # Windows 95, NT 3.1
    "SendMessageA",  # Windows 95, NT 3.1
    "SetDlgItemTextA",  # Windows 95, NT 3.1
    "SetWindowLongA",  # Windows 95, NT 3.1
    "ShowWindow",  # Windows 95, NT 3.1
}
COMCTL32 = {
    "InitCommonControls",  # Windows 95, NT 3.51
}

# Wide functions that Windows 95, 98 and Me export but fail with
# ERROR_CALL_NOT_IMPLEMENTED; the README says why each is harmless here.
WIDE_FUNCTIONS_KNOWN = {"CreateSemaphoreW", "GetModuleHandleW", "GetShortPathNameW", "GetTempPathW", "LoadLibraryW",
                        "lstrcmpiW"}


def import_table(program):
    """{DLL name in capitals: [imported names]}, as objdump reads them."""
    text = subprocess.run(["i686-w64-mingw32-objdump", "-p", program], check=True, capture_output=True,
                          text=True).stdout
    table, dll = {}, None
    for line in text.splitlines():
        if line.strip().startswith("DLL Name:"):
            dll = line.split(":", 1)[1].strip().upper()
            table.setdefault(dll, [])
        elif not line.strip():
            dll = None
        elif dll:
            entry = re.match(r"^\t[0-9a-f]+\t\s*\d+\s+(\S+)$", line)
            if entry:
                table[dll].append(entry.group(1))
    return table


def first_versions(name):
    """{export: where it is available} from one of the lists."""
    with open(os.path.join(EXPORTS, name), encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("\t", 1) for line in f if "\t" in line)


def on_every_old_windows(availability):
    """A KERNEL32 export on every Windows 95, 98 and Me, and on NT 4.0 or
    earlier: the lists say "all Win9x versions", and an NT of 3.1 to 4.0
    without a service pack."""
    everywhere = availability.startswith("symbols available in all Windows versions")
    win9x = everywhere or re.search(r"all (Win32s and )?Win9x versions", availability)
    nt = everywhere or re.search(r"Windows NT (3\.1|3\.51|3\.5|4\.0)(?![\d.]| SP)", availability)
    return bool(win9x and nt)


class ImportTableTest(unittest.TestCase):
    program = bench.PROGRAM  # a signed copy in test_vendor

    @classmethod
    def setUpClass(cls):
        cls.table = import_table(cls.program)

    def imports(self, dll):
        self.assertIn(dll, self.table)
        self.assertTrue(self.table[dll], "%s imports something" % dll)
        return self.table[dll]

    def test_msvcrt_imports_are_in_the_first_msvcrt_dll(self):
        versions = first_versions("msvcrt-i386.txt")
        for name in self.imports("MSVCRT.DLL"):
            with self.subTest(name=name):
                self.assertEqual(FIRST_MSVCRT, versions.get(name, "no MSVCRT.DLL"),
                                 "%s first exported by: %s" % (name, versions.get(name, "no MSVCRT.DLL")))

    def test_kernel32_imports_are_on_every_windows_95_98_and_nt_4(self):
        versions = first_versions("kernel32-i386.txt")
        for name in self.imports("KERNEL32.DLL"):
            with self.subTest(name=name):
                availability = versions.get(name, "no KERNEL32.DLL")
                self.assertTrue(on_every_old_windows(availability), "%s: %s" % (name, availability))

    def test_user32_and_comctl32_imports_are_the_known_ones(self):
        for dll, known in (("USER32.DLL", USER32), ("COMCTL32.DLL", COMCTL32)):
            for name in self.imports(dll):
                with self.subTest(dll=dll, name=name):
                    self.assertIn(name, known, "%s from %s is new: add it to the list with its oldest Windows"
                                  % (name, dll))

    def test_wide_functions_are_the_known_harmless_ones(self):
        kernel32 = first_versions("kernel32-i386.txt")
        for name in self.imports("KERNEL32.DLL"):
            if name.endswith("W") and name[:-1] + "A" in kernel32:
                with self.subTest(name=name):
                    self.assertIn(name, WIDE_FUNCTIONS_KNOWN,
                                  "%s fails on Windows 95, 98 and Me: say in the README why that is harmless"
                                  % name)

    def test_the_old_windows_rule_reads_the_lists_as_meant(self):
        # One line of each kind that decides, as the lists word them.
        cases = [
            ("symbols available in all Windows versions (Win32s since Win32s 1.1; Win9x since Windows 95; "
             "WinNT since Windows NT 3.1)", True),
            ("symbols added in Win32s 1.15, available in all Win9x versions and since Windows NT 3.5", True),
            ("symbols added in Windows NT 4.0 and Windows 95 OSR2, but not available in Win32s", False),
            ("symbols added in Windows NT 4.0 and available also in all Win9x versions, but not available in "
             "Win32s", True),
            ("symbols added in Win32s 1.20, available since Windows NT 3.1, but not available in Win9x", False),
            ("symbols added in Win32s 1.30, available since Windows 98 and since Windows NT 3.51", False),
            ("symbols available in all Win9x versions and also since Windows 2000, but not available in Win32s",
             False),
            ("symbols added in Windows NT 3.51 SP3 and Windows 98, but not available in Win32s", False),
            ("symbols added in Windows NT 4.0 SP4, but not available in Win32s and Win9x", False),
            ("symbols added in Windows ME and also since Windows 2000, but not available in Win32s", False),
            ("symbols available in all Win32s and Win9x versions and since Windows 2000", False),
            ("symbols added in Windows XP", False),
        ]
        kinds = set(first_versions("kernel32-i386.txt").values())
        for availability, expected in cases:
            with self.subTest(availability=availability):
                self.assertIn(availability, kinds, "a kind that the list has")
                self.assertEqual(expected, on_every_old_windows(availability))


class RelocationTest(unittest.TestCase):
    program = bench.PROGRAM

    def test_relocations_and_dynamic_base_are_kept(self):
        header = subprocess.run(["i686-w64-mingw32-objdump", "-p", self.program], check=True,
                                capture_output=True, text=True).stdout
        relocations = re.search(r"^Entry 5 [0-9a-f]+ ([0-9a-f]+) Base Relocation Directory", header, re.M)
        self.assertIsNotNone(relocations)
        self.assertNotEqual(0, int(relocations.group(1), 16), "the base relocations are in the .exe")
        characteristics = re.search(r"^DllCharacteristics\s+([0-9a-f]+)", header, re.M)
        self.assertIsNotNone(characteristics)
        IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
        self.assertTrue(int(characteristics.group(1), 16) & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE,
                        "DYNAMIC_BASE is set")


SYMBOLS = os.path.join(bench.WINDOWS_BUILD, "tests", "wine", "QuorvelFloppyCreator-symbols.exe")
# The only functions with SSE or MMX instructions: Crypto++'s SHA-256 and
# SHA-512 in SSE2, which the library calls only when HasSSE2() says so.
SSE2_FUNCTIONS = ("SHA256_HashMultipleBlocks_SSE2", "SHA512_HashBlock_SSE2", "SHA512_Round")
# XGETBV, which Crypto++'s detection runs only when CPUID shows OSXSAVE.
XGETBV_FUNCTIONS = ("CryptoPP::XGetBV(", "CryptoPP::DetectX86Features(")
SSE_INSTRUCTION = re.compile(r"%x?mm\d|^(emms|femms|ldmxcsr|stmxcsr|fxsave|fxrstor|sfence|lfence|mfence|movnti|"
                             r"prefetch\w*|clflush|maskmov\w*)\b")
# Data among the code: the unwinder's tables, which objdump decodes as
# instructions too.
DATA_LABELS = (".gcc_except_table",)


def text_section(program):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "text")
        subprocess.run(["i686-w64-mingw32-objcopy", "-O", "binary", "-j", ".text", program, out], check=True)
        with open(out, "rb") as f:
            return f.read()


def disassembly(program):
    """[(function, address, instruction)], in address order."""
    text = subprocess.run(["i686-w64-mingw32-objdump", "-d", "-C", "--no-show-raw-insn", program], check=True,
                          capture_output=True, text=True).stdout
    lines, function = [], None
    for line in text.splitlines():
        label = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if label:
            function = label.group(2)
            continue
        instruction = re.match(r"^\s+([0-9a-f]+):\t(.*)$", line)
        if instruction and function is not None:
            lines.append((function, int(instruction.group(1), 16), instruction.group(2).strip()))
    return lines


def named(function, names):
    return any(name in function for name in names)


class ProcessorInstructionTest(unittest.TestCase):
    """The program linked with its symbols, read by objdump."""

    @classmethod
    def setUpClass(cls):
        cls.lines = disassembly(SYMBOLS)

    def test_the_linked_copy_has_the_programs_code(self):
        self.assertEqual(text_section(bench.PROGRAM), text_section(SYMBOLS),
                         "the copy with symbols holds the program's code byte for byte")

    def test_sse_and_mmx_instructions_only_in_the_librarys_sse2_functions(self):
        outside = sorted({function for function, _, instruction in self.lines
                          if SSE_INSTRUCTION.search(instruction) and not named(function, SSE2_FUNCTIONS + DATA_LABELS)})
        self.assertEqual([], outside, "SSE or MMX instructions outside %s" % (SSE2_FUNCTIONS,))
        self.assertTrue(any(named(function, SSE2_FUNCTIONS) and SSE_INSTRUCTION.search(instruction)
                            for function, _, instruction in self.lines),
                        "the SSE2 SHA-256 is in the program")

    def test_xgetbv_only_in_the_librarys_detection(self):
        outside = sorted({function for function, _, instruction in self.lines
                          if instruction.startswith("xgetbv") and not named(function, XGETBV_FUNCTIONS + DATA_LABELS)})
        self.assertEqual([], outside)

    def test_each_way_into_the_sse2_functions_asks_hassse2_first(self):
        starts = {}
        for function, address, _ in self.lines:
            starts.setdefault(function, address)
        entries = {address for function, address in starts.items() if named(function, SSE2_FUNCTIONS)}
        asked, ways = set(), []
        for function, address, instruction in self.lines:
            if named(function, SSE2_FUNCTIONS + DATA_LABELS):
                continue
            if re.match(r"call\s+[0-9a-f]+ <CryptoPP::HasSSE2\(\)>", instruction):
                asked.add(function)
            target = re.match(r"(call|j\w+)\s+([0-9a-f]+) <", instruction)
            if target and int(target.group(2), 16) in entries:
                ways.append((function, address, function in asked))
        self.assertTrue(ways, "the library calls its SSE2 functions from somewhere")
        for function, address, has_asked in ways:
            self.assertTrue(has_asked, "%s at %x goes into an SSE2 function without asking HasSSE2() before"
                            % (function, address))


if __name__ == "__main__":
    unittest.main()
