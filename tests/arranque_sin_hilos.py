#!/usr/bin/env python3
"""A start-up that cannot make its threads says so in the program's words
("Quillora no pudo abrirse: ...") and aborts, instead of ending in the C++
runtime's "terminate called after throwing...".

The real program runs as a child process, without a display (a start-up
that gets past its threads stops at the display), in a home and runtime
folder of its own:
  - with pthread_create failing (tests/sin_hilos, preloaded) for the
    threads std::thread starts (the runtime's), and for those and the
    configuration thread;
  - without a sanitizer, under address-space limits from 250 to 1000 MB
    (ulimit -v): every run that reaches the program either reports its
    start-up failure in those words or gets to the display."""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile

PREFIJO = "Quillora no pudo abrirse: "
fallos = []


def comprobar(condicion, texto):
    if not condicion:
        fallos.append(texto)
        print("FALLO:", texto, file=sys.stderr)


def correr(programa, carpeta, entorno_extra=None, limite=None):
    entorno = {k: v for k, v in os.environ.items() if k != "DISPLAY" and k != "WAYLAND_DISPLAY"}
    entorno.update(HOME=carpeta, XDG_RUNTIME_DIR=os.path.join(carpeta, "run"))
    entorno.update(entorno_extra or {})

    def limitar():
        if limite:
            resource.setrlimit(resource.RLIMIT_AS, (limite, limite))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    p = subprocess.run([programa], env=entorno, capture_output=True, text=True, errors="replace",
                       stdin=subprocess.DEVNULL, preexec_fn=limitar, timeout=120)
    return p.returncode, p.stderr


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--programa", required=True)
    a.add_argument("--sin-hilos", required=True, help="the preloaded library")
    a.add_argument("--con-saneadores", action="store_true")
    args = a.parse_args()
    with tempfile.TemporaryDirectory() as carpeta:
        os.mkdir(os.path.join(carpeta, "run"), 0o700)
        precarga = {"LD_PRELOAD": args.sin_hilos,
                    # the sanitizer's runtime is then not the first library
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        casos = [
            ("std-thread", "unable to start the runtime's worker threads: Resource temporarily unavailable"),
            ("programa", "unable to create thread with 8MiB stack: Resource temporarily unavailable"),
        ]
        for modo, motivo in casos:
            codigo, errores = correr(args.programa, carpeta, dict(precarga, FALLAR_HILOS=modo))
            lineas = errores.strip().splitlines()
            comprobar(codigo == -signal.SIGABRT, f"{modo}: ended with {codigo}, not SIGABRT: {errores!r}")
            comprobar(lineas and lineas[-1] == PREFIJO + motivo, f"{modo}: said {errores!r}")
            comprobar("terminate called" not in errores, f"{modo}: {errores!r}")

        if not args.con_saneadores:
            vistos = {}
            for mb in range(250, 1001, 6):
                codigo, errores = correr(args.programa, carpeta, limite=mb * 1000 * 1000)
                lineas = errores.strip().splitlines()
                ultima = lineas[-1] if lineas else ""
                if codigo == 127 and "error while loading shared libraries" in errores:
                    tipo = "the loader"
                elif codigo < 0 and not errores:
                    # A library's own initializer, before the program's first line.
                    tipo = "before main: " + signal.Signals(-codigo).name
                elif ultima.startswith(PREFIJO) and codigo == -signal.SIGABRT:
                    tipo = ultima[len(PREFIJO):].split(":")[0]
                else:
                    tipo = None
                comprobar(tipo is not None and "terminate called" not in errores,
                          f"ulimit -v {mb} MB: ended with {codigo}: {errores[-600:]!r}")
                vistos.setdefault(tipo, mb)
            print("first limit of each outcome (MB):", vistos)
    print(f"{'0 passed, 1 failed' if fallos else '1 passed, 0 failed'}")
    return 1 if fallos else 0


if __name__ == "__main__":
    sys.exit(main())
