"""A creator signed with a vendor's code-signing certificate: Authenticode
by Debian's osslsigncode, SHA-256, at a fixed signing time, so that the same
.exe, certificate and key give the same bytes. openssl checks the key and
the certificate before, osslsigncode verify checks the signature after. The
passphrase, the first line of its file, reaches both tools on a pipe, so
that they read the same one: it is never on a command line, printed or
logged."""
import hashlib
import os
import shutil
import subprocess
import tempfile

SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"
# The subject as one line of ASCII: UTF-8 and control characters as \XX.
NAME_OPTIONS = "utf8,esc_2253,esc_ctrl,esc_msb,sep_comma_plus_space"


class SigningError(Exception):
    pass


def tool(name):
    found = shutil.which(name)
    if not found:
        raise SigningError("%s is missing (bash scripts/install-deps.sh installs it)" % name)
    return found


def run(*args, passphrase=None):
    """A tool's run. No terminal and no input: a tool that wants a
    passphrase fails rather than asks. With passphrase (bytes), the word
    PASS in args is the path of a pipe that holds it, for this run only."""
    if passphrase is None:
        return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                              start_new_session=True)
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, passphrase + b"\n")  # far less than a pipe holds
        os.close(write_end)
        write_end = None
        path = "/dev/fd/%d" % read_end
        return subprocess.run([arg.replace(PASS, path) for arg in args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", start_new_session=True,
                              pass_fds=(read_end,))
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


PASS = "<the passphrase's pipe>"


def first_line(path):
    """The passphrase: the first line of its file, without its line end
    (LF, or CR LF as Notepad writes it)."""
    with open(path, "rb") as f:
        line = f.readline()
    return line[:-1].rstrip(b"\r") if line.endswith(b"\n") else line


def last_words(done):
    """A tool's reason, without OpenSSL's codes and osslsigncode's last
    "Failed"."""
    lines = [line.strip() for line in (done.stdout + "\n" + done.stderr).splitlines()
             if line.strip() and line.strip() not in ("Failed", "Succeeded")]
    for line in reversed(lines):
        if "Verify error:" in line:
            return line[line.index("Verify error:"):]
    return lines[-1] if lines else "exit code %d" % done.returncode


def readable(path, what):
    if not os.path.isfile(path) or not os.access(path, os.R_OK):
        raise SigningError("the %s %s is not a readable file" % (what, path))


class Signer:
    """A certificate and its key, checked: subject, thumbprint (SHA-1, as
    Windows shows it) and the leaf's SHA-256."""

    def __init__(self, cert, key, pass_file=None):
        readable(cert, "certificate")
        readable(key, "key")
        if pass_file:
            readable(pass_file, "passphrase file")
        self.cert, self.key, self.pass_file = cert, key, pass_file
        openssl = tool("openssl")
        tool("osslsigncode")
        done = run(openssl, "x509", "-in", cert, "-noout", "-subject", "-nameopt", NAME_OPTIONS)
        if done.returncode != 0:
            raise SigningError("%s is no certificate that openssl reads (PEM or DER): %s" % (cert, last_words(done)))
        self.subject = done.stdout.strip().partition("=")[2].strip()
        leaf = subprocess.run([openssl, "x509", "-in", cert, "-outform", "DER"], stdin=subprocess.DEVNULL,
                              capture_output=True, check=True).stdout
        self.thumbprint = hashlib.sha1(leaf).hexdigest().upper()
        self.leaf_sha256 = hashlib.sha256(leaf).hexdigest()
        public = run(openssl, "x509", "-in", cert, "-noout", "-pubkey").stdout
        self.passphrase = first_line(pass_file) if pass_file else None
        done = run(openssl, "pkey", "-in", key, "-passin", "file:" + PASS if pass_file else "pass:", "-pubout",
                   passphrase=self.passphrase)
        if done.returncode != 0:
            raise SigningError("cannot read the key %s: %s" % (key, (
                "the passphrase in %s is wrong, or the file is no private key" % pass_file) if pass_file else
                "it has a passphrase (give it with --sign-pass-file FILE), or the file is no private key"))
        if done.stdout != public:
            raise SigningError("the key %s does not match the certificate %s: it is the key of another "
                               "certificate" % (key, cert))

    def chain(self):
        """The certificate file as PEM: every certificate of a PEM file, or
        the one of a DER file."""
        text = read(self.cert)
        if b"-----BEGIN CERTIFICATE-----" in text:
            return text
        return subprocess.run([tool("openssl"), "x509", "-inform", "DER", "-in", self.cert],
                              stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout

    def sign(self, program, stamp, description):
        """The bytes of program signed, and verified against the
        certificate (with its chain in the file, and the system's roots)."""
        with tempfile.TemporaryDirectory(prefix="quorvel-sign-") as folder:
            unsigned, signed = os.path.join(folder, "unsigned.exe"), os.path.join(folder, "signed.exe")
            with open(unsigned, "wb") as f:
                f.write(program)
            done = run(tool("osslsigncode"), "sign", "-certs", self.cert, "-key", self.key,
                       *(["-readpass", PASS] if self.pass_file else []),
                       "-h", "sha256", "-time", str(stamp), "-n", description, "-in", unsigned, "-out", signed,
                       passphrase=self.passphrase)
            if done.returncode != 0 or not os.path.isfile(signed):
                raise SigningError("osslsigncode cannot sign with %s: %s" % (self.cert, last_words(done)))
            authorities = os.path.join(folder, "authorities.pem")
            with open(authorities, "wb") as out:
                out.write(self.chain())
                if os.path.isfile(SYSTEM_CAS):
                    out.write(read(SYSTEM_CAS))
            done = run(tool("osslsigncode"), "verify", "-in", signed, "-CAfile", authorities,
                       "-require-leaf-hash", "sha256:" + self.leaf_sha256, "-ignore-cdp")
            if done.returncode != 0:
                raise SigningError("osslsigncode verify does not pass against %s: %s (give the certificate with "
                                   "its chain, the signing certificate first)" % (self.cert, last_words(done)))
            return read(signed)


def read(path):
    with open(path, "rb") as f:
        return f.read()

