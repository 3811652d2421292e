"""A small certificate authority for the TLS tests and benchmarks, made with the openssl command
in a folder of the caller's: a root, an intermediate, and server certificates for 127.0.0.1 and
localhost that the intermediate signs, each written as certbot writes its files (fullchain.pem:
the certificate, then the intermediate; privkey.pem: the key, mode 0600). Nothing here is kept:
every key is made afresh.

Pki(folder)                    makes the root and the intermediate in folder
    root                       path of the root's certificate (what clients trust: --cacert)
    issue(name, serial=None)   a new key and certificate under folder/name, with serial (random
                               when none); returns a Pair
Pair:
    fullchain, privkey         the paths
    serial                     the certificate's serial as openssl prints it (upper-case hex)
"""

import secrets
import subprocess
from dataclasses import dataclass
from pathlib import Path

CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:http://127.0.0.1/test-ca.crl
authorityInfoAccess = OCSP;URI:http://127.0.0.1/ocsp
"""


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@dataclass
class Pair:
    fullchain: Path
    privkey: Path
    serial: str


class Pki:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        (self.folder / "ca.cnf").write_text(CONFIG)
        self.root = self.folder / "root.pem"
        self._request("root", "Vantorel Test Root", x509=True)
        self._request("intermediate", "Vantorel Test Intermediate")
        self._sign("intermediate", "root", "intermediate", secrets.randbits(120))

    def _request(self, name, subject, x509=False):
        args = ["req", "-config", "ca.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{name}.key", "-subj", f"/CN={subject}"]
        if x509:
            args += ["-x509", "-extensions", name, "-days", "400", "-out", f"{name}.pem"]
        else:
            args += ["-new", "-out", f"{name}.csr"]
        _openssl(*args, cwd=self.folder)

    def _sign(self, name, issuer, extensions, serial):
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
                 "-set_serial", str(serial), "-days", "365", "-extfile", "ca.cnf", "-extensions", extensions,
                 "-out", f"{name}.pem", cwd=self.folder)

    def issue(self, name, serial=None):
        serial = secrets.randbits(120) | (1 << 119) if serial is None else serial
        self._request(name, "localhost")
        self._sign(name, "intermediate", "server", serial)
        out = self.folder / name
        out.mkdir(exist_ok=True)
        fullchain, privkey = out / "fullchain.pem", out / "privkey.pem"
        fullchain.write_bytes((self.folder / f"{name}.pem").read_bytes() +
                              (self.folder / "intermediate.pem").read_bytes())
        privkey.touch(mode=0o600)
        privkey.chmod(0o600)
        privkey.write_bytes((self.folder / f"{name}.key").read_bytes())
        return Pair(fullchain, privkey, "%X" % serial)
