#!/usr/bin/env python3
"""End to end: the real quillora, built for the stand-in service, on an Xvfb
screen of 2560x1440 (run it under tests/gtk/con-xvfb, with --gestor under
openbox: what the window manager did is then read from the windows'
properties too).

The stand-in's panel in window "main" obeys orders sent through the stand-in
(/api/prueba/ordenar), so each step is a real call of a real page through
window.quillora; what the X server shows is read with xdotool and xwininfo.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request
from urllib.parse import urlsplit

AGENTE = "Mozilla/5.0 QuilloraEscritorio/1.0 (aplicación instalada de Quillora)"


class Fallo(Exception):
    pass


def comprobar(condicion, texto):
    if not condicion:
        raise Fallo(texto)


def esperar(condicion, texto, limite=30.0):
    fin = time.monotonic() + limite
    while True:
        valor = condicion()
        if valor:
            return valor
        if time.monotonic() > fin:
            raise Fallo("no llegó: " + texto)
        time.sleep(0.1)


def orden(*args, entrada=None):
    r = subprocess.run(list(args), input=entrada, capture_output=True, text=True)
    return r.returncode, r.stdout


class Sustituto:
    """The stand-in, seen from the test: over its plain-HTTP port."""

    def __init__(self, puerto_http):
        self.base = "http://127.0.0.1:%d" % puerto_http
        self.informes_vistos = 0

    def _pedir(self, ruta, cuerpo=None, limite=90):
        datos = None if cuerpo is None else json.dumps(cuerpo).encode()
        peticion = urllib.request.Request(self.base + ruta, data=datos,
                                          headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(peticion, timeout=limite) as r:
            texto = r.read().decode()
            return json.loads(texto) if texto else None

    def invocar(self, comando, args=None):
        n = self._pedir("/api/prueba/ordenar", {"comando": comando, "args": args or {}})["id"]
        r = self._pedir("/api/prueba/resultado?id=%d" % n)
        comprobar(r is not None, "el panel no contestó a " + comando)
        r.pop("id", None)
        return r

    def ordenar(self, comando, args=None):
        """An order whose answer may never come back (the program restarts)."""
        self._pedir("/api/prueba/ordenar", {"comando": comando, "args": args or {}})

    def navegar(self, url):
        n = self._pedir("/api/prueba/ordenar", {"navegar": url})["id"]
        self._pedir("/api/prueba/resultado?id=%d" % n)

    def informe(self, condicion, texto, limite=30.0):
        """The first new report that satisfies `condicion`."""
        fin = time.monotonic() + limite
        while time.monotonic() < fin:
            todos = self._pedir("/api/prueba/informes?desde=%d&espera=2" % self.informes_vistos) or []
            for i in range(self.informes_vistos, len(todos)):
                if condicion(todos[i]):
                    self.informes_vistos = i + 1
                    return todos[i]
        raise Fallo("ningún informe: " + texto)

    def efectos(self):
        return self._pedir("/api/prueba/efectos")


def ventana_x(nombre, limite=30.0):
    """The X id of the visible window whose name is exactly `nombre`."""
    def buscar():
        rc, salida = orden("xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(nombre))
        ids = salida.split()
        return int(ids[0]) if rc == 0 and ids else None
    return esperar(buscar, "la ventana «%s»" % nombre, limite)


def geometria(xid):
    _, salida = orden("xwininfo", "-id", str(xid))
    campos = {}
    for clave, patron in (("x", r"Absolute upper-left X:\s+(-?\d+)"), ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                          ("ancho", r"Width:\s+(\d+)"), ("alto", r"Height:\s+(\d+)")):
        m = re.search(patron, salida)
        campos[clave] = int(m.group(1)) if m else None
    return campos


def foco():
    rc, salida = orden("xdotool", "getwindowfocus")
    return int(salida.strip()) if rc == 0 and salida.strip() else None


def propiedad(xid, nombre):
    """A window's property (None: the root's) as xprop gives it, its values split at commas."""
    _, salida = orden("xprop", "-notype", *(["-id", str(xid)] if xid else ["-root"]), nombre)
    m = re.search(r"(?: = |window id # )(.*)", salida)
    return [v.strip() for v in m.group(1).split(",")] if m else []


def hay_gestor():
    return bool(propiedad(None, "_NET_SUPPORTING_WM_CHECK"))


def marco(xid):
    """The window manager's frame: left, right, top, bottom (none without one)."""
    if not hay_gestor():
        return [0, 0, 0, 0]
    return [int(v) for v in esperar(lambda: propiedad(xid, "_NET_FRAME_EXTENTS"), "el marco de %d" % xid)]


def estado(xid):
    return propiedad(xid, "_NET_WM_STATE")


def esperar_geometria(xid, esperada, texto):
    ultima = {}

    def igual():
        nonlocal ultima
        ultima = geometria(xid)
        return all(ultima.get(k) == v for k, v in esperada.items())
    try:
        esperar(igual, texto, 15)
    except Fallo:
        raise Fallo("%s: X dice %s, se esperaba %s" % (texto, ultima, esperada))


def captura(destino, xid=None):
    os.makedirs(os.path.dirname(destino), exist_ok=True)
    args = ["import", "-window", str(xid) if xid else "root", destino]
    rc, _ = orden(*args)
    comprobar(rc == 0 and os.path.getsize(destino) > 0, "no se pudo capturar " + destino)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quillora", required=True)
    p.add_argument("--sustituto", required=True)
    p.add_argument("--certificado", required=True)
    p.add_argument("--origen", required=True)
    p.add_argument("--artefactos", required=True)
    a = p.parse_args()

    puerto = urlsplit(a.origen).port
    puerto_http = puerto + 1
    tmp = os.environ.get("QUILLORA_TMP_PRUEBA", "/tmp")
    listo = os.path.join(tmp, "sustituto-listo")
    registro_sustituto = open(os.path.join(tmp, "sustituto.log"), "w")
    sustituto = subprocess.Popen([sys.executable, a.sustituto, "--puerto", str(puerto), "--puerto-http",
                                  str(puerto_http), "--certificado", a.certificado, "--listo", listo],
                                 stdout=registro_sustituto, stderr=subprocess.STDOUT)
    procesos = [sustituto]
    pasos = []

    def paso(nombre):
        pasos.append(nombre)
        print("· " + nombre, flush=True)

    registro_quillora = open(os.path.join(tmp, "quillora.log"), "w")

    def lanzar():
        return subprocess.Popen([a.quillora], stdout=registro_quillora, stderr=subprocess.STDOUT)

    try:
        esperar(lambda: os.path.exists(listo), "el sustituto", 30)
        s = Sustituto(puerto_http)

        paso("window \"main\" opens the stand-in's panel, centred, 1440x900, with the program's user agent")
        quillora = lanzar()
        procesos.append(quillora)
        panel = s.informe(lambda i: i.get("tipo") == "panel", "el panel en la ventana main", 60)
        comprobar(panel["version"] == "0.6.2", "versión %r" % panel["version"])
        comprobar(panel["agente"] == AGENTE, "agente %r" % panel["agente"])
        principal = ventana_x("Quillora v0.6.2")
        # Centred frame and all, when a window manager draws one.
        izq, der, arr, aba = marco(principal)
        if hay_gestor():
            comprobar(arr > 0, "main sin barra de título: %r" % [izq, der, arr, aba])
        esperar_geometria(principal, {"ancho": 1440, "alto": 900, "x": (2560 - 1440 - izq - der) // 2 + izq,
                                      "y": (1440 - 900 - arr - aba) // 2 + arr}, "main centrada")
        time.sleep(0.5)  # the panel's text, painted after its report
        captura(os.path.join(a.artefactos, "ventana-main.png"), principal)

        paso("a command answers; an unknown name is refused with the ACL text")
        comprobar(s.invocar("version_de_la_app") == {"ok": "0.6.2"}, "version_de_la_app")
        r = s.invocar("comando_inexistente")
        comprobar(r == {"error": "Command comando_inexistente not allowed by ACL"}, "desconocido: %r" % r)
        r = s.invocar("plataforma:proceso|salir", {"codigo": 3})
        comprobar(r == {"error": "Command plataforma:proceso|salir not allowed by ACL"}, "salir: %r" % r)

        paso("the keychain round trip, in the Secret Service")
        comprobar(s.invocar("guardar_clave", {"email": "ana@ejemplo.com", "clave": "ñandú 1"}) == {"ok": None},
                  "guardar_clave")
        r = s.invocar("leer_clave")
        comprobar(r == {"ok": {"clave": "ñandú 1", "email": "ana@ejemplo.com"}}
                  or r == {"ok": {"email": "ana@ejemplo.com", "clave": "ñandú 1"}}, "leer_clave: %r" % r)
        rc, guardado = orden("secret-tool", "lookup", "service", "Quillora", "account", "acceso")
        comprobar(rc == 0 and "ana@ejemplo.com" in guardado, "el llavero no tiene la entrada: %r" % guardado)
        comprobar(s.invocar("olvidar_clave") == {"ok": None}, "olvidar_clave")
        comprobar(s.invocar("leer_clave") == {"ok": None}, "leer_clave tras olvidar")

        paso("a registered shortcut pressed with xdotool reaches the effects API and the page hears it")
        r = s.invocar("configurar_atajos", {
            "lista": [{"atajo": "ctrl+shift+KeyE", "efectoId": "confeti", "nombre": "Confeti «grande»"}],
            "token": "token-de-prueba", "baseUrl": "http://127.0.0.1:%d/" % puerto_http})
        comprobar(r.get("ok", {}).get("puestos") == ["ctrl+shift+KeyE"], "configurar_atajos: %r" % r)
        comprobar(orden("xdotool", "key", "ctrl+shift+e")[0] == 0, "xdotool key")
        efecto = esperar(lambda: s.efectos(), "la llamada a la API de efectos")[0]
        comprobar(efecto["ruta"] == "/api/efectos/disparar", "ruta %r" % efecto["ruta"])
        comprobar(efecto["autorizacion"] == "Bearer token-de-prueba", "autorización %r" % efecto["autorizacion"])
        comprobar(efecto["cuerpo"] == '{"efectoId":"confeti"}', "cuerpo %r" % efecto["cuerpo"])
        e = s.informe(lambda i: i.get("tipo") == "evento", "atajo:disparado en la página")
        comprobar(e == {"tipo": "evento", "evento": "atajo:disparado", "carga": "Confeti «grande»"}, "evento %r" % e)

        paso("a page in window \"tabla-mvps\" is refused")
        comprobar(s.invocar("abrir_tabla_mvps", {"token": "abcdefghijklmnopqrst"}) == {"ok": None}, "abrir_tabla_mvps")
        mvps = s.informe(lambda i: i.get("tipo") == "mvps", "la página de la tabla de MVPs")
        comprobar(mvps.get("error") == "Command version_de_la_app not allowed by ACL", "tabla: %r" % mvps)
        comprobar(mvps["direccion"] == a.origen + "/mvps/abcdefghijklmnopqrst", "dirección %r" % mvps["direccion"])
        tabla = ventana_x("Quillora · Tabla de MVPs")
        esperar(lambda: foco() == tabla, "el foco en la tabla de MVPs")

        paso("a second launch exits 0 and brings \"main\" forward")
        segunda = subprocess.run([a.quillora], stdout=registro_quillora, stderr=subprocess.STDOUT, timeout=60)
        comprobar(segunda.returncode == 0, "la segunda instancia terminó con %d" % segunda.returncode)
        esperar(lambda: foco() == principal, "el foco en main tras la segunda instancia")
        comprobar(quillora.poll() is None, "la primera instancia sigue viva")
        comprobar(s.invocar("cerrar_tabla_mvps") == {"ok": None}, "cerrar_tabla_mvps")

        paso("the output window opens at 720x1280 on 2560x1440 and lands in the corners asked for")
        r = s.invocar("abrir_salida", {"url": a.origen + "/salida", "siempreEncima": False})
        comprobar(r.get("ok", {}).get("ancho") == 720 and r["ok"].get("alto") == 1280, "abrir_salida: %r" % r)
        salida = ventana_x("Quillora Salida 720×1280")
        esperar_geometria(salida, {"ancho": 720, "alto": 1280}, "salida 720x1280")
        pagina = s.informe(lambda i: i.get("tipo") == "salida", "la página de la salida")
        comprobar(pagina.get("ok") == "0.6.2", "una página del servicio en la salida puede llamar: %r" % pagina)
        comprobar(foco() == principal, "la salida no se llevó el foco")
        comprobar(marco(salida) == [0, 0, 0, 0], "la salida no lleva marco: %r" % marco(salida))
        comprobar("_NET_WM_STATE_ABOVE" not in estado(salida), "la salida no va encima: %r" % estado(salida))
        for sitio, x, y in (("abajo-derecha", 2560 - 720 - 12, 1440 - 1280 - 12), ("arriba-izquierda", 12, 12),
                            ("centro", (2560 - 720) // 2, (1440 - 1280) // 2)):
            r = s.invocar("colocar_salida", {"sitio": sitio})
            comprobar(r.get("ok", {}).get("sitio") == sitio, "colocar_salida %s: %r" % (sitio, r))
            esperar_geometria(salida, {"x": x, "y": y, "ancho": 720, "alto": 1280}, "salida en " + sitio)
        captura(os.path.join(a.artefactos, "escritorio-con-salida.png"))

        comprobar(s.invocar("cerrar_salida").get("ok", {}).get("abierta") is False, "cerrar_salida")

        paso("a page of another origin in window \"main\" is refused")
        s.navegar("https://localhost:%d/otro?volver=%s/" % (puerto, a.origen))
        otro = s.informe(lambda i: i.get("tipo") == "otro", "la página del otro origen")
        comprobar(otro.get("error") == "Command version_de_la_app not allowed by ACL", "otro origen: %r" % otro)
        panel = s.informe(lambda i: i.get("tipo") == "panel", "el panel de vuelta")
        comprobar(panel["version"] == "0.6.2", "el panel de vuelta llama de nuevo")
        comprobar("sesion=del-sustituto" in panel["cookie"], "la cookie del servicio: %r" % panel["cookie"])

        paso("two monitors (xrandr --setmonitor), seen after the restart command starts the program again")
        orden("xrandr", "--setmonitor", "IZQ", "1280/338x1440/381+0+0", "screen")
        orden("xrandr", "--setmonitor", "DER", "1280/338x1440/381+1280+0", "none")
        s.ordenar("plataforma:proceso|reiniciar")
        panel = s.informe(lambda i: i.get("tipo") == "panel", "el panel tras reiniciar", 60)
        comprobar(quillora.poll() is None, "el programa reiniciado sigue en el mismo proceso")
        comprobar("sesion=del-sustituto" in panel["cookie"], "cookie tras reiniciar: %r" % panel["cookie"])

        paso("the output window moves to the other monitor")
        r = s.invocar("abrir_salida", {"url": a.origen + "/salida", "siempreEncima": True})
        comprobar(r.get("ok", {}).get("monitores") == 2 and r["ok"].get("ancho") == 720, "abrir_salida: %r" % r)
        salida = ventana_x("Quillora Salida 720×1280")
        s.informe(lambda i: i.get("tipo") == "salida", "la página de la salida")
        if hay_gestor():
            esperar(lambda: "_NET_WM_STATE_ABOVE" in estado(salida), "la salida encima de todo")
        comprobar("ok" in s.invocar("colocar_salida", {"sitio": "arriba-izquierda"}), "arriba-izquierda")
        esperar(lambda: geometria(salida)["x"] in (12, 1280 + 12) and geometria(salida)["y"] == 12,
                "arriba a la izquierda de su monitor")
        izquierda = geometria(salida)["x"] == 12
        otro_x = 1280 if izquierda else 0
        r = s.invocar("colocar_salida", {"sitio": "monitor-secundario"})
        comprobar("ok" in r, "monitor-secundario: %r" % r)
        esperar_geometria(salida, {"x": otro_x + (1280 - 720) // 2, "y": (1440 - 1280) // 2, "ancho": 720, "alto": 1280},
                          "centrada en el otro monitor")
        comprobar("ok" in s.invocar("colocar_salida", {"sitio": "abajo-derecha"}), "abajo-derecha")
        esperar_geometria(salida, {"x": otro_x + 1280 - 720 - 12, "y": 1440 - 1280 - 12}, "abajo a la derecha del otro")
        captura(os.path.join(a.artefactos, "dos-monitores.png"))
        print("todo bien: %d pasos" % len(pasos), flush=True)
        return 0
    except (Fallo, OSError, ValueError, KeyError, subprocess.TimeoutExpired) as e:
        print("FALLÓ en «%s»: %s" % (pasos[-1] if pasos else "arranque", e), flush=True)
        try:
            captura(os.path.join(a.artefactos, "al-fallar.png"))
        except Exception:
            pass
        for nombre in ("quillora.log", "sustituto.log"):
            with open(os.path.join(tmp, nombre), errors="replace") as f:
                print("---- " + nombre + "\n" + f.read()[-6000:])
        return 1
    finally:
        for proceso in reversed(procesos):
            if proceso.poll() is None:
                proceso.send_signal(signal.SIGTERM)
                try:
                    proceso.wait(10)
                except subprocess.TimeoutExpired:
                    proceso.kill()
                    proceso.wait()


if __name__ == "__main__":
    sys.exit(main())
