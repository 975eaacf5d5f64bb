#!/usr/bin/env python3
"""The X server going away under the running program ends it with one line
that says so, status 1, and its single-instance socket removed (a web
process of WebKit's that was starting may still say it found no display).

Run by con-xvfb (a session bus and a keyring); the program gets an X server
of its own, which is killed once window "main" is up."""
import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

LINEA = "Quillora se cerró: se perdió la conexión con la pantalla"
fallos = []


def comprobar(condicion, texto):
    if not condicion:
        fallos.append(texto)
        print("FALLO:", texto, file=sys.stderr)


def esperar(condicion, limite=60.0):
    fin = time.monotonic() + limite
    while time.monotonic() < fin:
        valor = condicion()
        if valor:
            return valor
        time.sleep(0.1)
    return None


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--quillora", required=True)
    args = a.parse_args()
    socket = pathlib.Path(os.environ["XDG_RUNTIME_DIR"], "com_brenwick_quillora_si.sock")
    with tempfile.TemporaryDirectory() as tmp:
        xvfb, pantalla = None, None
        for _ in range(5):  # another server may take the same number at the same moment
            leer, escribir = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(escribir), "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"], pass_fds=(escribir,),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(escribir)
            with os.fdopen(leer) as f:
                numero = f.readline().strip()
            if numero:
                pantalla = ":" + numero
                break
            xvfb.wait()
        if not pantalla:
            print("FALLO: Xvfb did not start", file=sys.stderr)
            return 1
        entorno = dict(os.environ, DISPLAY=pantalla)
        errores = pathlib.Path(tmp, "errores")
        with open(errores, "w") as e:
            programa = subprocess.Popen([args.quillora], env=entorno, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=e)
        try:
            def ventana():
                r = subprocess.run(["xdotool", "search", "--name", "^Quillora v"], env=entorno,
                                   capture_output=True, text=True)
                return r.stdout.split()
            comprobar(esperar(ventana), "window main never appeared")
            comprobar(esperar(socket.exists), "the program made no single-instance socket")
            xvfb.send_signal(signal.SIGKILL)
            xvfb.wait()
            try:
                codigo = programa.wait(timeout=60)
            except subprocess.TimeoutExpired:
                codigo = None
            comprobar(codigo == 1, f"the program ended with {codigo}, not 1")
            dicho = errores.read_text(errors="replace")
            lineas = dicho.strip().splitlines()
            comprobar(lineas.count(LINEA) == 1, f"the program said {dicho[-800:]!r}")
            # After it, only WebKit's own processes may still say something
            # (one being started when the server went cannot open it).
            despues = lineas[lineas.index(LINEA) + 1:] if LINEA in lineas else []
            comprobar(all(not l.strip() or l.startswith("(WebKit") for l in despues),
                      f"the program said more after its line: {dicho[-800:]!r}")
            comprobar(not socket.exists(), "the single-instance socket was left behind")
        finally:
            for p in (programa, xvfb):
                if p.poll() is None:
                    p.kill()
                    p.wait()
    print("1 passed, 0 failed" if not fallos else "0 passed, 1 failed")
    return 1 if fallos else 0


if __name__ == "__main__":
    sys.exit(main())
