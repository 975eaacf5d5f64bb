#!/usr/bin/env python3
"""`cmake --install` into a temporary DESTDIR: the program, the desktop entry
named after the bundle identifier (checked by desktop-file-validate) and the
bundle icons in the hicolor sizes, and nothing else."""
import argparse
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

IDENTIFICADOR = "com.brenwick.quillora"
ICONOS = {32: "32x32", 128: "128x128", 256: "256x256"}


def entrada(texto):
    claves, grupo = {}, None
    for linea in texto.splitlines():
        if linea.startswith("["):
            grupo = linea
        elif "=" in linea and grupo == "[Desktop Entry]":
            k, v = linea.split("=", 1)
            claves[k] = v
    return claves


def tamano_png(ruta):
    datos = ruta.read_bytes()[:24]
    assert datos[:8] == b"\x89PNG\r\n\x1a\n", ruta
    return struct.unpack(">II", datos[16:24])


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--compilacion", required=True)
    a.add_argument("--prefijo", required=True)
    a.add_argument("--programa", required=True)
    args = a.parse_args()
    fallos = []

    def comprobar(condicion, texto):
        if not condicion:
            fallos.append(texto)
            print("FALLO:", texto, file=sys.stderr)

    with tempfile.TemporaryDirectory() as destino:
        r = subprocess.run(["cmake", "--install", args.compilacion],
                           env=dict(os.environ, DESTDIR=destino), capture_output=True, text=True)
        comprobar(r.returncode == 0, f"cmake --install failed: {r.stdout}{r.stderr}")
        raiz = pathlib.Path(destino + args.prefijo)
        esperados = {"bin/quillora", f"share/applications/{IDENTIFICADOR}.desktop"}
        esperados |= {f"share/icons/hicolor/{d}/apps/{IDENTIFICADOR}.png" for d in ICONOS.values()}
        puestos = {str(p.relative_to(raiz)) for p in raiz.rglob("*") if not p.is_dir()}
        comprobar(puestos == esperados, f"installed {sorted(puestos)}")

        programa = raiz / "bin/quillora"
        comprobar(programa.is_file() and os.access(programa, os.X_OK), "bin/quillora is not executable")
        comprobar(programa.read_bytes() == pathlib.Path(args.programa).read_bytes(),
                  "bin/quillora is not the program built")

        ruta = raiz / f"share/applications/{IDENTIFICADOR}.desktop"
        v = subprocess.run(["desktop-file-validate", str(ruta)], capture_output=True, text=True)
        comprobar(v.returncode == 0 and v.stdout.strip() == "" and v.stderr.strip() == "",
                  f"desktop-file-validate: {v.stdout}{v.stderr}")
        e = entrada(ruta.read_text(encoding="utf-8"))
        comprobar(e.get("Type") == "Application", f"Type {e.get('Type')}")
        comprobar(e.get("Name") == "Quillora", f"Name {e.get('Name')}")
        # What the windows carry: the icon of that name and WM_CLASS "Quillora".
        comprobar(e.get("Icon") == IDENTIFICADOR, f"Icon {e.get('Icon')}")
        comprobar(e.get("StartupWMClass") == "Quillora", f"StartupWMClass {e.get('StartupWMClass')}")
        comprobar(e.get("Exec") == f'"{args.prefijo}/bin/quillora"', f"Exec {e.get('Exec')}")

        for lado, carpeta in ICONOS.items():
            png = raiz / f"share/icons/hicolor/{carpeta}/apps/{IDENTIFICADOR}.png"
            if png.exists():
                comprobar(tamano_png(png) == (lado, lado), f"{png.name} in {carpeta} is {tamano_png(png)}")
    return 1 if fallos else 0


if __name__ == "__main__":
    sys.exit(main())
