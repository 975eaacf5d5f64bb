#!/usr/bin/env python3
"""A second launch of the real program hands over before any display work.

Run by con-xvfb (its Xvfb logs every client with its process id). A first
quillora runs; window "main" is hidden (unmapped, or minimized when a window
manager runs). Then:
  - a second launch with DISPLAY unset ends with status 0, silent, and main
    comes back mapped (and active, with a window manager);
  - a normal second launch, with a home folder of its own, ends with status 0,
    silent, opens no X connection and creates no folder.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

fallos = []


def comprobar(condicion, texto):
    if not condicion:
        fallos.append(texto)
        print("FALLO:", texto, file=sys.stderr)


def x(*orden):
    return subprocess.run(orden, capture_output=True, text=True).stdout


def esperar(condicion, limite=30.0):
    fin = time.monotonic() + limite
    while time.monotonic() < fin:
        valor = condicion()
        if valor:
            return valor
        time.sleep(0.1)
    return None


def mapeada(xid):
    return "IsViewable" in x("xwininfo", "-id", str(xid))


def hay_gestor():
    return "window id" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")


def activa():
    t = x("xprop", "-root", "_NET_ACTIVE_WINDOW")
    return int(t.split("#")[-1].strip(), 16) if "#" in t else 0


def estado(xid):
    return x("xprop", "-id", str(xid), "_NET_WM_STATE")


def conexiones_de(pid):
    log = pathlib.Path(os.environ["QUILLORA_TMP_PRUEBA"], "xvfb.log").read_text(errors="replace")
    return [l for l in log.splitlines() if f"pid={pid} " in l and "connected" in l]


def arbol(carpeta):
    return sorted(str(p.relative_to(carpeta)) for p in pathlib.Path(carpeta).rglob("*"))


def segunda(quillora, entorno):
    p = subprocess.Popen([quillora, "otro", "argumento"], env=entorno, cwd="/",
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    salida, errores = p.communicate(timeout=30)
    return p.pid, p.returncode, salida + errores


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--quillora", required=True)
    args = a.parse_args()
    runtime = os.environ["XDG_RUNTIME_DIR"]
    primera = subprocess.Popen([args.quillora], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        ids = esperar(lambda: x("xdotool", "search", "--name", "^Quillora v0\\.6\\.2$").split())
        comprobar(ids, "window main of the first instance never appeared")
        if not ids:
            return 1
        main_id = int(ids[0])
        esperar(lambda: mapeada(main_id))
        gestor = hay_gestor()
        # What the installed desktop entry names: StartupWMClass and the icon.
        clase = x("xprop", "-id", str(main_id), "WM_CLASS")
        comprobar('"quillora", "Quillora"' in clase, f"main's WM_CLASS: {clase!r}")
        icono = x("xprop", "-id", str(main_id), "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        comprobar(icono.split("=")[-1].strip().startswith("32, 32, "), f"main's icon: {icono[:80]!r}")

        # Hidden: minimized by the window manager, or simply unmapped.
        if gestor:
            subprocess.run(["xdotool", "windowminimize", str(main_id)], check=True)
            comprobar(esperar(lambda: "_NET_WM_STATE_HIDDEN" in estado(main_id), 10),
                      "main was not minimized")
        else:
            subprocess.run(["xdotool", "windowunmap", str(main_id)], check=True)
            comprobar(esperar(lambda: not mapeada(main_id), 10), "main was not unmapped")

        sin_pantalla = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        pid, codigo, dicho = segunda(args.quillora, sin_pantalla)
        comprobar(codigo == 0, f"a launch without DISPLAY ended with {codigo}: {dicho!r}")
        comprobar(dicho == "", f"a launch without DISPLAY said {dicho!r}")
        comprobar(esperar(lambda: mapeada(main_id), 10), "main was not brought back")
        if gestor:
            comprobar(esperar(lambda: "_NET_WM_STATE_HIDDEN" not in estado(main_id), 10),
                      "main stayed minimized")
            comprobar(esperar(lambda: activa() == main_id, 10), "main is not the active window")

        antes = arbol(runtime)
        with tempfile.TemporaryDirectory() as casa:
            entorno = dict(os.environ, HOME=casa)
            for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
                entorno.pop(k, None)
            pid, codigo, dicho = segunda(args.quillora, entorno)
            comprobar(codigo == 0, f"a second launch ended with {codigo}: {dicho!r}")
            comprobar(dicho == "", f"a second launch said {dicho!r}")
            comprobar(arbol(casa) == [], f"a second launch made {arbol(casa)} in its home")
        comprobar(arbol(runtime) == antes, "a second launch changed XDG_RUNTIME_DIR")
        time.sleep(0.3)  # the server writes its log as it accepts
        comprobar(conexiones_de(pid) == [], f"a second launch opened the display: {conexiones_de(pid)}")
        comprobar(primera.poll() is None, "the first instance ended")
    finally:
        primera.terminate()
        try:
            primera.wait(timeout=10)
        except subprocess.TimeoutExpired:
            primera.kill()
    return 1 if fallos else 0


if __name__ == "__main__":
    sys.exit(main())
