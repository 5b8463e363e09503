#!/usr/bin/env python3
"""Packs the program for Windows users: build/dist/QuorvelFloppyCreator-<version>.zip
(with --image-name NAME: ...-<version>-NAME.zip) holds the .exe, README.TXT
and SHA256SUMS in one folder. SHA256SUMS lists the files of the folder, so
that sha256sum -c SHA256SUMS passes there; README.TXT also gives the SHA-256
of the floppy image inside the .exe. Fixed dates, order and attributes: a
rebuild gives the same bytes. With --sign-cert and --sign-key the .exe in
the zip is signed (tools/vendor/signing.py), at the same fixed date, and
README.TXT names the signer. --check-only checks the signer and the zip's
name and ends, before a build."""
import argparse
import hashlib
import importlib.util
import io
import os
import re
import sys
import textwrap
import time
import zipfile

VENDOR = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(VENDOR))
sys.path[:0] = [os.path.dirname(VENDOR), VENDOR]
from exeimage import packed_image  # noqa: E402
from plainfile import replace_plain, replace_refusal  # noqa: E402
from product import SIZE_GOAL, version  # noqa: E402
from signing import Signer, SigningError  # noqa: E402

DESCRIPTION = "Quorvel Bootable Floppy Creator"  # the signature's program name, in the elevation prompt
FLOPPY_FILE_BYTES = 1457664  # what a formatted 1.44 MB floppy holds: 2,847 clusters of 512 bytes


def parse(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("exe")
    parser.add_argument("header", help="res/Product.h")
    parser.add_argument("readme", help="the read-me for Windows users")
    parser.add_argument("image", help="the raw floppy image inside the .exe")
    parser.add_argument("out", help="the folder for the zip")
    parser.add_argument("--image-name", help="a name for the image, for the zip's name")
    parser.add_argument("--boot-unchecked", action="store_true",
                        help="the image's boot was not checked: the read-me does not call the disk bootable")
    parser.add_argument("--sign-cert", metavar="CERT", help="sign the .exe with this certificate (PEM or DER)")
    parser.add_argument("--sign-key", metavar="KEY", help="the certificate's private key (PEM or DER)")
    parser.add_argument("--sign-pass-file", metavar="FILE", help="the file whose first line is the key's passphrase")
    parser.add_argument("--check-only", action="store_true",
                        help="check the certificate, the key and the zip's name, and make nothing")
    args = parser.parse_args(argv)
    if bool(args.sign_cert) != bool(args.sign_key) or (args.sign_pass_file and not args.sign_key):
        parser.error("--sign-cert and --sign-key go together, and --sign-pass-file with them")
    return args


def build_stamp():
    """The build's fixed date, SOURCE_DATE_EPOCH of the image's build."""
    with open(os.path.join(TOP, "image", "build-image.sh")) as f:
        return int(re.search(r"^export SOURCE_DATE_EPOCH=(\d+)", f.read(), re.M).group(1))


def vendor_name(file_name):
    spec = importlib.util.spec_from_file_location("vendor_name", os.path.join(VENDOR, "vendor-name.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.vendor_name(file_name)


def ascii_name(file_name):
    """The image's name for README.TXT, which is plain ASCII: as
    vendor-name.py writes it when it is not ASCII."""
    return file_name if file_name.isascii() and file_name.isprintable() else vendor_name(file_name)


def refuse_twin(out, zip_name):
    """Windows sees one file where two names differ only in case."""
    if not os.path.isdir(out):
        return
    for other in sorted(os.listdir(out)):
        if other != zip_name and other.lower() == zip_name.lower():
            sys.exit("refused: %s already holds %s, which differs from %s only in case: on Windows they are one "
                     "file; rename the image, or move %s away first" % (out, other, zip_name, other))


def signature_note(signer):
    return ("\n"
            "The signature\n"
            "-------------\n"
            "QuorvelFloppyCreator.exe is signed by:\n"
            "  %s\n"
            "Certificate thumbprint (SHA-1): %s\n"
            "To check it on Windows XP and later: right-click QuorvelFloppyCreator.exe,\n"
            "Properties, Digital Signatures. The signer is named there; select it and\n"
            "click Details: \"This digital signature is OK.\" View Certificate, Details\n"
            "shows the thumbprint above. On Windows Vista and later the prompt for\n"
            "administrator rights names the signer as the publisher. Windows 95, 98,\n"
            "Me and NT 4.0 run the program without looking at the signature.\n"
            % (signer.subject, signer.thumbprint))


def image_note(image_name, digest, boot_unchecked):
    unchecked = ("Whether a PC starts from this disk was not checked when the program was\n"
                 "built: the disk may not be meant to boot.\n") if boot_unchecked else ""
    return ("\n"
            "The floppy image inside\n"
            "-----------------------\n"
            "%s, SHA-256 %s\n"
            "Properties, Details, \"Product version\" of QuorvelFloppyCreator.exe shows\n"
            "the same value.\n%s" % (image_name, digest, unchecked))


def replaced(text, old, new):
    """text with the read-me's sentence old replaced; the read-me must still
    hold it."""
    found = re.compile(old)
    if not found.search(text):
        sys.exit("package.py: the read-me no longer matches %r" % old)
    return found.sub(lambda _: new, text, count=1)


def with_program_size(text, size):
    """The read-me's paragraph on the program's size, from this .exe: another
    floppy image makes it another size, and one too big for a floppy must
    travel another way."""
    kb = "{:,}".format(round(size / 1024))
    if size <= FLOPPY_FILE_BYTES:
        return replaced(text, r"The program is about [0-9,]+ KB", "The program is about %s KB" % kb)
    paragraph = ("The program is {:,} bytes (about {} KB): it does not fit on a floppy, which holds "
                 "{:,} bytes of files once formatted. Carry it to an old PC another way (a network, a USB "
                 "stick or a CD) and copy QuorvelFloppyCreator.exe itself there; Windows 98 cannot open a zip "
                 "file.".format(size, kb, FLOPPY_FILE_BYTES))
    return replaced(text, r"The program is about [0-9,]+ KB: it fits on a floppy[^\n]*(\n[^\n]+)*",
                    textwrap.fill(paragraph, 76))


def size_warnings(size):
    """package.sh's word on an .exe over the size goal or too big for a floppy."""
    if size > SIZE_GOAL:
        yield "WARNING: QuorvelFloppyCreator.exe is {:,} bytes, over the goal of {:,} bytes".format(size, SIZE_GOAL)
    if size > FLOPPY_FILE_BYTES:
        yield ("WARNING: QuorvelFloppyCreator.exe does not fit on a 1.44 MB floppy ({:,} bytes of files): "
               "README.TXT says so and that it must travel another way".format(FLOPPY_FILE_BYTES))


def signed(program, signer):
    """program signed by signer, with the same image inside."""
    try:
        signed_program = signer.sign(program, build_stamp(), DESCRIPTION)
    except SigningError as error:
        sys.exit("package.py: %s" % error)
    if packed_image(signed_program) != packed_image(program):
        sys.exit("package.py: the signed QuorvelFloppyCreator.exe no longer carries the same image")
    return signed_program


def main(argv):
    args = parse(argv)
    name = "QuorvelFloppyCreator-%s" % version(args.header)
    if args.image_name:
        name += "-" + args.image_name
    refuse_twin(args.out, name + ".zip")
    target = os.path.join(args.out, name + ".zip")
    why = os.path.isdir(args.out) and replace_refusal(target)
    if why:
        sys.exit("package.py: cannot write %s: %s" % (target, why))
    signer = None
    if args.sign_cert:
        try:
            signer = Signer(args.sign_cert, args.sign_key, args.sign_pass_file)
        except SigningError as error:
            sys.exit("package.py: %s" % error)
    if args.check_only:
        return
    with open(args.exe, "rb") as f:
        program = f.read()
    if signer:
        program = signed(program, signer)
    with open(args.image, "rb") as f:
        image_digest = hashlib.sha256(f.read()).hexdigest()
    image_file = ascii_name(os.path.basename(args.image))
    with open(args.readme) as f:
        text = with_program_size(f.read(), len(program))
    if args.boot_unchecked:
        text = replaced(text, r"makes a bootable 1\.44 MB", "makes a 1.44 MB")
    text += image_note(image_file, image_digest, args.boot_unchecked)
    if signer:
        text += signature_note(signer)
    text = text.replace("\r\n", "\n").replace("\n", "\r\n").encode("ascii")  # for Notepad on Windows 98
    files = [("QuorvelFloppyCreator.exe", program), ("README.TXT", text)]
    # Only what is in the folder: the image's SHA-256 is in README.TXT and the .exe.
    sums = "".join("%s *%s\n" % (hashlib.sha256(data).hexdigest(), base) for base, data in files).encode()
    files.append(("SHA256SUMS", sums))
    os.makedirs(args.out, exist_ok=True)
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w") as archive:
        for base, data in files:
            entry = zipfile.ZipInfo("%s/%s" % (name, base), date_time=time.gmtime(build_stamp())[:6])
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 0
            entry.external_attr = 0x20  # the archive bit, as Windows sets it
            archive.writestr(entry, data, compresslevel=9)
    try:
        replace_plain(target, packed.getvalue())
    except OSError as error:
        sys.exit("package.py: cannot write %s: %s" % (target, error.strerror or error))
    print("%s (%d bytes)" % (target, os.path.getsize(target)))
    for line in sums.decode().splitlines():
        print("  " + line)
    print("  the floppy image inside: %s, SHA-256 %s" % (image_file, image_digest))
    if signer:
        print("  QuorvelFloppyCreator.exe signed by %s (SHA-1 thumbprint %s); osslsigncode verify passed"
              % (signer.subject, signer.thumbprint))
    for warning in size_warnings(len(program)):
        print(warning, file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
