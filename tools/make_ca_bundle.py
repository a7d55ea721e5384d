#!/usr/bin/env python3
"""Writes the built-in CA bundle as a C++ source from Debian's Mozilla roots.

Usage: make_ca_bundle.py CERT_DIR OUTPUT_CPP
The PEM text has a "##" comment header, then for each authority a blank line,
its name, a line of "=" and its certificate block; the array ends in a NUL,
which mbedtls' PEM parser needs counted in the length.
"""
import pathlib
import sys


def main() -> int:
    cert_dir = pathlib.Path(sys.argv[1])
    output = pathlib.Path(sys.argv[2])
    lines = [
        "##",
        "## Built-in trust anchors: public root certificates of the web's",
        "## certificate authorities, taken from the build machine's CA store.",
        "##",
    ]
    count = 0
    for crt in sorted(cert_dir.glob("*.crt")):
        text = crt.read_text(encoding="utf-8").strip()
        if not text.startswith("-----BEGIN CERTIFICATE-----"):
            continue
        name = crt.stem.replace("_", " ")
        lines += ["", name, "=" * len(name), text]
        count += 1
    if count == 0:
        print(f"no certificates in {cert_dir}", file=sys.stderr)
        return 1
    pem = ("\n".join(lines) + "\n").encode("utf-8")

    body = ",".join(str(b) for b in pem)
    output.write_text(
        '#include "qarn/socket/ca_bundle.h"\n\n'
        "namespace qarn {\n\n"
        f"static const unsigned char bundle[] = {{{body},0}};\n\n"
        "std::span<const unsigned char> ca_bundle_pem() noexcept\n{\n"
        "\treturn {bundle, sizeof(bundle)};\n}\n\n"
        f"size_t ca_bundle_certificate_count() noexcept\n{{\n\treturn {count};\n}}\n\n"
        "} // namespace qarn\n",
        encoding="ascii",
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
