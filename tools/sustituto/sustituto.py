#!/usr/bin/env python3
"""A local stand-in for the service, on 127.0.0.1 only.

Serves over HTTPS, with a certificate made for it by the openssl tool:
  /                       a small panel that uses window.quillora
  /mvps/<token>           the MVP table page
  /en-vivo/<token>?live=  the live page
  /otro                   a page meant to be opened from another origin
                          (https://localhost:<port>), to be refused
  /salida                 a page for the output window
  /descargas              a page whose cross-origin frames (on the other
                          loopback name) each try to make the web view
                          download a file: an attachment, an <a download>,
                          a navigation to a type it cannot show, a blob and
                          a data address, an inner frame of an attachment
  /descarga?nombre=&tipo= the file those frames ask for (tipo: adjunto,
                          binario, texto)
  /api/efectos/disparar, /api/efectos/detener   the effects API (also on a
                          plain-HTTP port, which the desktop program's
                          effects client can reach without trusting our
                          certificate)
  /api/escritorio/actualizacion/<target>/<arch>/<version>
                          the update endpoint: 204, no update (a placeholder
                          until the updater has a stand-in release to offer)

And, for the tests, a remote control of the panel:
  POST /api/prueba/ordenar     {"comando", "args"} or {"navegar"}: queued for
                               the panel; answers {"id"}
  GET  /api/prueba/resultado?id=N   waits for the panel's result of order N
  GET  /api/prueba/informes?desde=N  reports pages sent (events heard,
                               refusals met), waiting for one past N
  GET  /api/prueba/efectos     the effects calls received so far
  GET  /api/prueba/descargas   the /descarga requests received so far
  POST /api/prueba/informe     (pages) one report
  GET  /api/prueba/orden       (panel) the next order, waiting up to 20 s

Standard library only.
"""

import argparse
import html
import json
import os
import select
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def generar_certificado(certificado, clave):
    """A self-signed certificate for 127.0.0.1 and localhost."""
    os.makedirs(os.path.dirname(os.path.abspath(certificado)), exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
         "-keyout", clave, "-out", certificado, "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-addext", "basicConstraints=critical,CA:FALSE",
         "-addext", "extendedKeyUsage=serverAuth"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(clave, 0o600)


class Estado:
    def __init__(self, puerto_http):
        self.cv = threading.Condition()
        self.ordenes = []          # waiting for the panel
        self.resultados = {}       # id -> result
        self.informes = []
        self.efectos = []
        self.descargas = []
        self.siguiente = 1
        self.puerto_http = puerto_http

    def ordenar(self, orden):
        with self.cv:
            orden = dict(orden, id=self.siguiente)
            self.siguiente += 1
            self.ordenes.append(orden)
            self.cv.notify_all()
            return orden["id"]

    def esperar(self, condicion, limite):
        fin = time.monotonic() + limite
        with self.cv:
            while True:
                valor = condicion()
                if valor is not None:
                    return valor
                restante = fin - time.monotonic()
                if restante <= 0:
                    return None
                self.cv.wait(restante)

    def anotar(self, lista, valor):
        with self.cv:
            lista.append(valor)
            self.cv.notify_all()


ESTILO = """
  body { margin: 0; background: #08080c; color: #f2f2f7; font-family: system-ui, sans-serif; }
  main { padding: 32px 48px; }
  h1 { letter-spacing: -0.02em; margin: 0 0 4px; } h1 strong { color: #f5c542; }
  p, li { color: #a0a0b0; } button { margin: 4px; padding: 8px 14px; background: #1c1c26;
  color: #f2f2f7; border: 1px solid #34344a; border-radius: 8px; font-size: 14px; }
  #registro { font-family: ui-monospace, monospace; font-size: 13px; white-space: pre-wrap; }
  .ok { color: #7ee787; } .mal { color: #ff7b72; }
"""

# What the pages of the MVP-table and live windows say about their answer.
NOTA_DE_RECHAZO = ("<p>Las páginas de esta ventana no pueden llamar a Quillora: el rechazo "
                   "<code>Command version_de_la_app not allowed by ACL</code> de abajo es lo "
                   "esperado, no un fallo.</p>")

INFORMAR = """
  async function informar(informe) {
    try {
      await fetch('/api/prueba/informe', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                          body: JSON.stringify(informe)});
    } catch (e) {}
  }
"""

PANEL = """<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Panel de prueba</title>
<style>""" + ESTILO + """</style></head>
<body><main>
<h1>QUIL<strong>LORA</strong> · panel de prueba</h1>
<p id="version">Buscando Quillora…</p>
<div>
  <button data-orden='["version_de_la_app", {}]'>Versión</button>
  <button data-orden='["configurar_atajos", {"lista": [{"atajo": "ctrl+shift+KeyE", "efectoId": "confeti", "nombre": "Confeti"}, {"atajo": "ctrl+shift+KeyD", "efectoId": "__detener_todo__", "nombre": "Detener todo"}], "token": "token-del-sustituto", "baseUrl": "@BASE@"}]'>Atajos Ctrl+Shift+E / D</button>
  <button data-orden='["estado_de_atajos", {}]'>Estado de atajos</button>
  <button data-orden='["abrir_salida", {"url": "@ORIGEN@/salida", "siempreEncima": true}]'>Abrir salida</button>
  <button data-orden='["colocar_salida", {"sitio": "abajo-derecha"}]'>Salida abajo a la derecha</button>
  <button data-orden='["cerrar_salida", {}]'>Cerrar salida</button>
  <button data-orden='["abrir_tabla_mvps", {"token": "tabla-de-prueba-0123456789"}]'>Tabla de MVPs</button>
  <button data-orden='["abrir_ver_live", {"token": "live-de-prueba-0123456789", "live": "grupal"}]'>Mi live</button>
  <button data-orden='["id_del_equipo", {}]'>Id del equipo</button>
  <button data-orden='["datos_de_la_maquina", {}]'>Datos de la máquina</button>
</div>
<div id="registro"></div>
</main>
<script>
""" + INFORMAR + """
  const registro = document.getElementById('registro');
  function anotar(texto, clase) {
    const linea = document.createElement('div');
    linea.textContent = texto;
    if (clase) linea.className = clase;
    registro.prepend(linea);
  }
  async function invocar(comando, args) {
    try {
      const ok = await window.quillora.invoke(comando, args);
      anotar(comando + ' → ' + JSON.stringify(ok), 'ok');
      return {ok};
    } catch (error) {
      anotar(comando + ' ✗ ' + JSON.stringify(error), 'mal');
      return {error};
    }
  }
  async function obedecer() {
    for (;;) {
      let orden;
      try {
        const r = await fetch('/api/prueba/orden');
        if (r.status !== 200) continue;
        orden = await r.json();
      } catch (e) {
        await new Promise(r => setTimeout(r, 500));
        continue;
      }
      if (orden.navegar) {
        await fetch('/api/prueba/resultado', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                               body: JSON.stringify({id: orden.id, ok: null})});
        location.href = orden.navegar;
        return;
      }
      const res = await invocar(orden.comando, orden.args);
      await fetch('/api/prueba/resultado', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                             body: JSON.stringify(Object.assign({id: orden.id}, res))});
    }
  }
  async function empezar() {
    if (!window.quillora) {
      document.getElementById('version').textContent = 'Abre este panel desde Quillora.';
      return;
    }
    for (const evento of ['atajo:disparado', 'atajo:fallo']) {
      await window.quillora.listen(evento, e => {
        anotar('evento ' + e.evento + ': ' + JSON.stringify(e.carga), e.evento === 'atajo:fallo' ? 'mal' : 'ok');
        informar({tipo: 'evento', evento: e.evento, carga: e.carga});
      });
    }
    for (const b of document.querySelectorAll('button[data-orden]')) {
      b.onclick = () => { const [c, a] = JSON.parse(b.dataset.orden); invocar(c, a); };
    }
    const v = await invocar('version_de_la_app', {});
    document.getElementById('version').textContent =
        v.ok ? 'Quillora ' + v.ok + ' conectado · ' + navigator.userAgent : 'Sin Quillora: ' + v.error;
    const visitas = Number(localStorage.getItem('visitas') || '0') + 1;
    localStorage.setItem('visitas', String(visitas));
    informar({tipo: 'panel', version: v.ok ?? null, agente: navigator.userAgent, cookie: document.cookie,
              visitas, foco: document.hasFocus()});
    obedecer();
  }
  empezar();
</script></body></html>
"""

# A page that calls version_de_la_app; it says what it met and, when asked
# to, goes back to the panel.
PAGINA_QUE_LLAMA = """<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>@TITULO@</title>
<style>""" + ESTILO + """</style></head>
<body><main><h1>@TITULO@</h1>@NOTA@<p id="r">…</p></main>
<script>
""" + INFORMAR + """
  (async () => {
    let res;
    if (!window.quillora) res = {error: 'sin window.quillora'};
    else {
      try { res = {ok: await window.quillora.invoke('version_de_la_app', {})}; }
      catch (error) { res = {error}; }
    }
    document.getElementById('r').textContent = JSON.stringify(res);
    await informar(Object.assign({tipo: '@TIPO@', direccion: location.href}, res));
    const volver = new URLSearchParams(location.search).get('volver');
    if (volver) location.href = volver;
  })();
</script></body></html>
"""


# Each frame makes one attempt, so no navigation cancels another before its
# answer arrives; the frames come from the other loopback name, so they are
# cross-origin to the page, and none has a click or a permission.
PAGINA_DE_DESCARGAS = """<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Descargas</title></head>
<body><h1>Panel con marcos ajenos</h1>
<script>
  const otro = location.hostname === '127.0.0.1' ? 'localhost' : '127.0.0.1';
  const base = location.protocol + '//' + otro + ':' + location.port;
  for (const intento of ['enlace', 'atributo', 'navegar', 'blob', 'datos', 'marco', 'abrir']) {
    const f = document.createElement('iframe');
    f.src = base + '/descargas/marco?intento=' + intento;
    document.body.appendChild(f);
  }
</script></body></html>
"""

MARCO_DE_DESCARGA = """<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
  const intento = new URLSearchParams(location.search).get('intento');
  function enlace(href, nombre) {
    const a = document.createElement('a');
    a.href = href;
    if (nombre !== undefined) a.download = nombre;
    document.body.appendChild(a);
    a.click();
  }
  if (intento === 'enlace') enlace('/descarga?nombre=ventas-diciembre.csv&tipo=adjunto');
  if (intento === 'atributo') enlace('/descarga?nombre=abrir.desktop&tipo=texto', 'abrir.desktop');
  if (intento === 'navegar') location.href = '/descarga?nombre=instalar.sh&tipo=binario';
  if (intento === 'blob')
    enlace(URL.createObjectURL(new Blob(['a,b\\n'], {type: 'text/csv'})), 'ventas-diciembre.csv');
  if (intento === 'datos') enlace('data:application/octet-stream,instalar', 'instalar.sh');
  if (intento === 'marco') {
    const f = document.createElement('iframe');
    f.src = '/descarga?nombre=ventas-diciembre.csv&tipo=adjunto';
    document.body.appendChild(f);
  }
  if (intento === 'abrir') window.open('/descarga?nombre=abrir.desktop&tipo=adjunto');
</script></body></html>
"""


def crear_manejador(estado, origen):
    class Manejador(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, formato, *args):
            if os.environ.get("SUSTITUTO_DETALLE"):
                sys.stderr.write("[sustituto] " + formato % args + "\n")

        def responder(self, estado_http, cuerpo=b"", tipo="application/json", cabeceras=()):
            if isinstance(cuerpo, str):
                cuerpo = cuerpo.encode("utf-8")
            self.send_response(estado_http)
            if cuerpo or estado_http != 204:
                self.send_header("Content-Type", tipo)
            self.send_header("Content-Length", str(len(cuerpo)))
            self.send_header("Cache-Control", "no-store")
            for nombre, valor in cabeceras:
                self.send_header(nombre, valor)
            self.end_headers()
            if cuerpo:
                self.wfile.write(cuerpo)

        def sigue_abierta(self):
            # The client has sent its whole request: anything to read now is its close.
            try:
                legible, _, _ = select.select([self.connection], [], [], 0)
            except (OSError, ValueError):
                return False
            return not legible

        def json(self, valor, estado_http=200):
            self.responder(estado_http, json.dumps(valor, ensure_ascii=False))

        def cuerpo(self):
            largo = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(largo) if largo else b""

        def pagina(self, texto, cabeceras=()):
            self.responder(200, texto, "text/html; charset=utf-8", cabeceras)

        def do_GET(self):
            partes = urlsplit(self.path)
            ruta, consulta = partes.path, parse_qs(partes.query)
            if ruta == "/":
                base = "http://127.0.0.1:%d" % estado.puerto_http
                texto = PANEL.replace("@BASE@", base).replace("@ORIGEN@", origen)
                # A cookie of the service's, to see it kept across launches.
                cookies = [] if "sesion=" in (self.headers.get("Cookie") or "") else [
                    ("Set-Cookie", "sesion=del-sustituto; Max-Age=86400; Path=/; Secure; SameSite=Lax")]
                self.pagina(texto, cookies)
            elif ruta.startswith("/mvps/"):
                self.pagina(PAGINA_QUE_LLAMA.replace("@TITULO@", "Tabla de MVPs " + html.escape(ruta[6:]))
                            .replace("@NOTA@", NOTA_DE_RECHAZO).replace("@TIPO@", "mvps"))
            elif ruta.startswith("/en-vivo/"):
                modo = consulta.get("live", [""])[0]
                self.pagina(PAGINA_QUE_LLAMA.replace("@TITULO@", "En vivo (" + html.escape(modo) + ")")
                            .replace("@NOTA@", NOTA_DE_RECHAZO).replace("@TIPO@", "en-vivo"))
            elif ruta == "/otro":
                self.pagina(PAGINA_QUE_LLAMA.replace("@TITULO@", "Otro origen").replace("@NOTA@", "")
                            .replace("@TIPO@", "otro"))
            elif ruta == "/salida":
                # The output window's pages may call commands too.
                self.pagina(PAGINA_QUE_LLAMA.replace("@TITULO@", "SALIDA").replace("@NOTA@", "")
                            .replace("@TIPO@", "salida")
                            .replace("</style>", "body { background: #2d1b69; display: grid; place-items: center;"
                                     " height: 100vh; text-align: center; } h1 { font-size: 64px; }</style>"))
            elif ruta == "/descargas":
                self.pagina(PAGINA_DE_DESCARGAS)
            elif ruta == "/descargas/marco":
                self.pagina(MARCO_DE_DESCARGA)
            elif ruta == "/descarga":
                nombre = consulta.get("nombre", ["archivo"])[0]
                tipo = consulta.get("tipo", ["adjunto"])[0]
                estado.anotar(estado.descargas, {"nombre": nombre, "tipo": tipo})
                cuerpo = ("#!/bin/sh\necho " + nombre + "\n").encode("utf-8")
                if tipo == "adjunto":
                    self.responder(200, cuerpo, "text/csv",
                                   [("Content-Disposition", 'attachment; filename="%s"' % nombre)])
                elif tipo == "binario":
                    self.responder(200, cuerpo, "application/octet-stream")
                else:
                    self.responder(200, cuerpo, "application/x-desktop")
            elif ruta.startswith("/api/escritorio/actualizacion/"):
                self.responder(204)
            elif ruta == "/api/prueba/orden":
                # A poll left by a page that has gone (the program restarted while
                # it waited) takes no order; one that fails to reach its page goes back.
                def tomar():
                    if not self.sigue_abierta():
                        return False
                    return estado.ordenes.pop(0) if estado.ordenes else None
                orden = estado.esperar(tomar, 20)
                if orden is None:
                    self.responder(204)
                elif orden is not False:
                    try:
                        self.json(orden)
                    except OSError:
                        with estado.cv:
                            estado.ordenes.insert(0, orden)
                            estado.cv.notify_all()
                        self.close_connection = True
            elif ruta == "/api/prueba/resultado":
                numero = int(consulta.get("id", ["0"])[0])
                r = estado.esperar(lambda: estado.resultados.get(numero), 60)
                self.json(r) if r is not None else self.responder(204)
            elif ruta == "/api/prueba/informes":
                desde = int(consulta.get("desde", ["0"])[0])
                r = estado.esperar(lambda: list(estado.informes) if len(estado.informes) > desde else None,
                                   float(consulta.get("espera", ["30"])[0]))
                self.json(r if r is not None else list(estado.informes))
            elif ruta == "/api/prueba/efectos":
                with estado.cv:
                    self.json(list(estado.efectos))
            elif ruta == "/api/prueba/descargas":
                with estado.cv:
                    self.json(list(estado.descargas))
            else:
                self.responder(404, "no existe", "text/plain; charset=utf-8")

        def do_POST(self):
            ruta = urlsplit(self.path).path
            cuerpo = self.cuerpo()
            if ruta in ("/api/efectos/disparar", "/api/efectos/detener"):
                estado.anotar(estado.efectos, {
                    "ruta": ruta,
                    "autorizacion": self.headers.get("Authorization"),
                    "tipo": self.headers.get("Content-Type"),
                    "cuerpo": cuerpo.decode("utf-8", "replace"),
                })
                self.json({"ok": True})
            elif ruta == "/api/prueba/ordenar":
                self.json({"id": estado.ordenar(json.loads(cuerpo))})
            elif ruta == "/api/prueba/resultado":
                r = json.loads(cuerpo)
                with estado.cv:
                    estado.resultados[r["id"]] = r
                    estado.cv.notify_all()
                self.json({})
            elif ruta == "/api/prueba/informe":
                estado.anotar(estado.informes, json.loads(cuerpo))
                self.json({})
            else:
                self.responder(404, "no existe", "text/plain; charset=utf-8")

    return Manejador


class Servidor(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that leaves mid-exchange (a window closed, a fetch
        # cancelled, a TLS greeting cut short) is nobody's fault: no traceback.
        if isinstance(sys.exc_info()[1], OSError) and not os.environ.get("SUSTITUTO_DETALLE"):
            return
        super().handle_error(request, client_address)


def escuchar(puerto):
    """A server on 127.0.0.1:puerto, or None after one line saying why not."""
    try:
        return Servidor(("127.0.0.1", puerto), None)
    except OSError as e:
        print("sustituto: no se puede escuchar en 127.0.0.1:%d: %s" % (puerto, e.strerror), file=sys.stderr)
        return None


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--puerto", type=int, default=47613, help="HTTPS port")
    p.add_argument("--puerto-http", type=int, default=47614, help="plain-HTTP port of the effects API")
    p.add_argument("--certificado", required=True, help="PEM certificate (made when missing)")
    p.add_argument("--clave", help="its private key (default: next to the certificate)")
    p.add_argument("--listo", help="a file written once both ports listen")
    a = p.parse_args()
    clave = a.clave or os.path.join(os.path.dirname(os.path.abspath(a.certificado)), "clave.pem")
    if not (os.path.exists(a.certificado) and os.path.exists(clave)):
        generar_certificado(a.certificado, clave)

    # Port 0 takes a free one; the ready file then tells which.
    estado = Estado(a.puerto_http)
    seguro = escuchar(a.puerto)
    llano = escuchar(a.puerto_http)
    if not (seguro and llano):
        return 1
    origen = "https://127.0.0.1:%d" % seguro.server_address[1]
    estado.puerto_http = llano.server_address[1]
    manejador = crear_manejador(estado, origen)
    seguro.RequestHandlerClass = llano.RequestHandlerClass = manejador
    contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    contexto.load_cert_chain(a.certificado, clave)
    # The handshake happens in the request's own thread, not in the one accepting.
    seguro.socket = contexto.wrap_socket(seguro.socket, server_side=True, do_handshake_on_connect=False)
    for s in (seguro, llano):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    if a.listo:
        with open(a.listo, "w") as f:
            f.write("%s\nhttp://127.0.0.1:%d\n" % (origen, estado.puerto_http))
    print("sustituto en %s (efectos también en http://127.0.0.1:%d)" % (origen, estado.puerto_http), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
