#!/usr/bin/env python3
"""A configure without one of the packages the build needs stops, and says
which one and that ./scripts/instalar-dependencias installs it: the same for
every package, those pkg-config finds included.

Each case configures the tree afresh in a temporary folder with one package
hidden: CMake's own switch for packages found with find_package, and a
pkg-config folder without that module's file for the others."""
import argparse
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile

# (what is hidden, how, the words the message must hold)
CASOS = [
    ("Threads", "paquete", "build-essential"),
    ("PkgConfig", "paquete", "pkg-config"),
    ("OpenSSL", "paquete", "libssl-dev"),
    ("CURL", "paquete", "libcurl4-openssl-dev"),
    ("libbrotlidec", "modulo", "libbrotli-dev"),
    ("gio-2.0", "modulo", "libglib2.0-dev"),
    ("Boost", "paquete", "libboost-url1.81-dev"),
    ("webkit2gtk-4.1", "modulo", "libwebkit2gtk-4.1-dev"),
    ("ZLIB", "paquete", "zlib1g-dev"),
    ("GTest", "paquete", "libgtest-dev"),
    ("benchmark", "paquete", "libbenchmark-dev"),
]


def carpetas_de_pkg_config():
    r = subprocess.run(["pkg-config", "--variable", "pc_path", "pkg-config"],
                       capture_output=True, text=True, check=True)
    return [pathlib.Path(c) for c in r.stdout.strip().split(":") if c]


def configurar(fuentes, cmake, oculto, como, tmp):
    compilacion = pathlib.Path(tmp, "compilacion-" + oculto)
    entorno = dict(os.environ)
    opciones = []
    if como == "paquete":
        opciones.append(f"-DCMAKE_DISABLE_FIND_PACKAGE_{oculto}=ON")
    else:
        # Every module file the system has, but the hidden one.
        pc = pathlib.Path(tmp, "pc-" + oculto)
        pc.mkdir()
        for carpeta in carpetas_de_pkg_config():
            for f in carpeta.glob("*.pc") if carpeta.is_dir() else []:
                if f.name != oculto + ".pc" and not (pc / f.name).exists():
                    (pc / f.name).symlink_to(f.resolve())
        entorno["PKG_CONFIG_LIBDIR"] = str(pc)
        entorno.pop("PKG_CONFIG_PATH", None)
    r = subprocess.run([cmake, "-S", fuentes, "-B", str(compilacion), *opciones],
                       capture_output=True, text=True, env=entorno, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout + r.stderr


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--fuentes", required=True)
    a.add_argument("--cmake", required=True)
    args = a.parse_args()
    fallos = []
    with tempfile.TemporaryDirectory() as tmp:
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as grupo:
            hechos = {c: grupo.submit(configurar, args.fuentes, args.cmake, c[0], c[1], tmp)
                      for c in CASOS}
            for (oculto, _, paquete), hecho in hechos.items():
                codigo, salida = hecho.result()
                errores = [l for l in salida.splitlines() if l.strip()]
                if codigo == 0:
                    fallos.append(f"{oculto}: the configure went on without it")
                elif "./scripts/instalar-dependencias" not in salida or paquete not in salida:
                    fallos.append(f"{oculto}: the message names neither the script nor {paquete}:\n"
                                  + "\n".join(errores[-12:]))
                elif "A required package was not found" in salida:
                    fallos.append(f"{oculto}: a bare message of CMake's own:\n"
                                  + "\n".join(errores[-12:]))
    for f in fallos:
        print("FALLO:", f, file=sys.stderr)
    print(f"{len(CASOS) - len(fallos)} passed, {len(fallos)} failed")
    return 1 if fallos else 0


if __name__ == "__main__":
    sys.exit(main())
