#include "kit/canal/guion_de_pagina.hpp"

#include "kit/base/formato.hpp"
#include "kit/base/json.hpp"
#include "kit/canal/canal.hpp"
#include "kit/canal/instalaciones.hpp"

namespace kit {

namespace {

// Everything the closure needs is taken before any page script runs, so a
// page that later replaces fetch, JSON or encodeURIComponent changes nothing
// here. With Object.prototype frozen no setter or getter can sit on the
// objects handed to fetch, which is where the key travels.
constexpr std::string_view GUION = R"js((function () {
  'use strict';
  if (Object.getOwnPropertyDescriptor(window, 'quillora')) return;
  var aTexto = JSON.stringify, deTexto = JSON.parse, codificar = encodeURIComponent;
  var Bufer = ArrayBuffer, esVista = ArrayBuffer.isView;
  var congelar = Object.freeze, definir = Object.defineProperty, nuevo = Object.create;
  var diferir = window.setTimeout;
  var llamar = Function.prototype.call;
  var buscar = llamar.bind(String.prototype.indexOf), parte = llamar.bind(String.prototype.slice);
  var Promesa = Promise, Caida = TypeError;
  var oyentes = nuevo(null);
  var siguiente = 1;
@TRANSPORTE@
  var invoke = async function (comando, args) {
    if (typeof comando !== 'string') throw 'the command name must be a text';
    if (args === undefined) args = {};
    if (args instanceof Bufer || esVista(args)) return transportar(comando, args, @TIPO_BYTES@);
    return transportar(comando, aTexto(args), @TIPO_JSON@);
  };

  var listen = async function (evento, fn) {
    if (typeof fn !== 'function') throw 'the listener must be a function';
    await invoke(@ESCUCHAR@, {evento: evento});
    var id = siguiente++;
    var lista = oyentes[evento] || (oyentes[evento] = nuevo(null));
    lista[id] = fn;
    return congelar(function () {
      var l = oyentes[evento];
      if (l) delete l[id];
      return invoke(@DEJAR@, {evento: evento});
    });
  };

  var emit = function (evento, carga) {
    return invoke(@EMITIR@, {evento: evento, carga: carga === undefined ? null : carga});
  };

  var entregar = function (evento, carga) {
    var lista = oyentes[evento];
    if (!lista) return;
    for (var id in lista) {
      try {
        lista[id]({evento: evento, carga: carga});
      } catch (e) {
        // One listener's fault must not stop the others.
        diferir(function () { throw e; }, 0);
      }
    }
  };

  definir(window, 'quillora', {
    value: congelar({invoke: congelar(invoke), listen: congelar(listen), emit: congelar(emit)}),
    writable: false, configurable: false, enumerable: true
  });
  definir(window, @ENTREGA@, {value: congelar(entregar), writable: false, configurable: false, enumerable: false});
})();
)js";

// The answer of a request of the channel's scheme: its JSON value, thrown
// when the request failed. Shared by the page script that posts by itself
// and the relay.
constexpr std::string_view POR_EL_ESQUEMA = R"js(
  // Taken before any page script runs, so a page that later replaces fetch
  // or its helpers changes nothing here; with Object.prototype frozen no
  // setter can sit on the objects handed to fetch.
  var traer = window.fetch.bind(window), codificarUrl = encodeURIComponent;
  var base = @BASE@;
  var U8 = Uint8Array, techo = Math.ceil, cortar = Function.prototype.call.bind(U8.prototype.subarray);
  var umbral = @UMBRAL@, pieza = @PIEZA@, cifras = '0123456789abcdef';
  // Where there is no encoder or no random source (never in a web view), a
  // body goes whole.
  var aUtf8 = window.TextEncoder ? (function (c) { return c.encode.bind(c); })(new window.TextEncoder()) : null;
  var azar = window.crypto && window.crypto.getRandomValues ? window.crypto.getRandomValues.bind(window.crypto) : null;
  var ArrayDeBytes = ArrayBuffer, esVistaDeBytes = ArrayBuffer.isView;

  var enviar = function (comando, cuerpo, tipo, trozo) {
    // A literal defines its members outright: no setter is ever consulted.
    var cabeceras = trozo === undefined ? {'Content-Type': tipo, [@CABECERA@]: clave}
                                        : {'Content-Type': tipo, [@CABECERA@]: clave, [@CABECERA_TROZO@]: trozo};
    // The name travels in the query, which no URL parser rewrites.
    return traer(base + '?' + codificarUrl(comando), {method: 'POST', body: cuerpo, headers: cabeceras});
  };

  var idDeLlamada = function () {
    var b = new U8(16), s = '';
    azar(b);
    for (var i = 0; i < 16; i++) s += cifras[b[i] >> 4] + cifras[b[i] & 15];
    return s;
  };

  // The request's answer: whether it succeeded, and its text.
  var porElEsquema = async function (comando, cuerpo, tipo) {
    var bytes = null;
    if (tipo === @TIPO_BYTES@) {
      bytes = cuerpo instanceof ArrayDeBytes ? new U8(cuerpo)
            : esVistaDeBytes(cuerpo) ? new U8(cuerpo.buffer, cuerpo.byteOffset, cuerpo.byteLength) : new U8(0);
      cuerpo = bytes;
    } else if (aUtf8 && cuerpo !== undefined && cuerpo.length * 3 > umbral) {
      // A text this long may pass the threshold once encoded.
      bytes = aUtf8(cuerpo);
    }
    var r;
    if (bytes === null || bytes.length <= umbral || !azar) {
      r = await enviar(comando, cuerpo, tipo);
    } else {
      // A big body goes in pieces, one request after another, so the program
      // never takes it whole in one go (kit/canal/trozos.hpp).
      var id = idDeLlamada(), total = bytes.length, cuantos = techo(total / pieza);
      for (var i = 0; ; i++) {
        r = await enviar(comando, cortar(bytes, i * pieza, (i + 1) * pieza), tipo,
                         id + ' ' + i + ' ' + cuantos + ' ' + total);
        if (i + 1 === cuantos || !r.ok) break;
      }
    }
    return {ok: r.ok, texto: await r.text()};
  };
)js";

// Where the page script posts by itself (no relay): the key is in its
// closure, where no property, global or function text shows it.
constexpr std::string_view TRANSPORTE_DIRECTO = R"js(
  var clave = @CLAVE@;
@POR_EL_ESQUEMA@
  var transportar = async function (comando, cuerpo, tipo) {
    var r = await porElEsquema(comando, cuerpo, tipo);
    var valor;
    try { valor = deTexto(r.texto); } catch (e) { valor = r.texto; }
    if (r.ok) return valor;
    throw valor;
  };
)js";

// Where the relay posts: the page script holds no secret. It hands each call
// to its frame's relay (a script of ours in a world of its own, which alone
// holds the key, may post to the program and adds the frame's origin as the
// browser has it). Both scripts run at document start, in either order,
// before any script of the page: the relay asks for the line, this script
// hands it a detached node, and uses it only once the relay has answered on
// that node with the launch's greeting. Events on a detached node reach no
// listener of the page.
constexpr std::string_view TRANSPORTE_POR_EL_RELEVO = R"js(
  var linea = null, rechazado = false;
  var enEspera = nuevo(null);
  var proxima = 1;
  var saludo = @SALUDO@;
  if (typeof document !== 'undefined') (function () {
    var n = document.createElement('span');
    var P = EventTarget.prototype;
    var enN = P.addEventListener.bind(n), lanzarEnN = P.dispatchEvent.bind(n);
    var ponerEnVentana = P.addEventListener.bind(window);
    var quitarDeVentana = P.removeEventListener.bind(window);
    var lanzarEnVentana = P.dispatchEvent.bind(window);
    var Personal = CustomEvent, DeRaton = MouseEvent;
    var detalle = Function.prototype.call.bind(
        Object.getOwnPropertyDescriptor(Personal.prototype, 'detail').get);
    var ofertas = 0;
    // Twice at most: once now, once when the relay asks (it may run later).
    var ofrecer = function () {
      if (linea || rechazado || ofertas >= 2) return;
      ++ofertas;
      var d = nuevo(null);
      d.relatedTarget = n;
      lanzarEnVentana(new DeRaton(@HOLA@, d));
    };
    enN(@LISTO@, function (e) {
      var t = detalle(e);
      if (linea || rechazado) return;
      if (t === saludo + '-') {
        // The relay refuses this frame (see below): so does this script, and
        // no body crosses to it.
        quitarDeVentana(@PIDE@, ofrecer, true);
        rechazado = true;
        return;
      }
      if (t !== saludo) return;
      quitarDeVentana(@PIDE@, ofrecer, true);
      // A JSON call is one text, which crosses between worlds as it is;
      // bytes an object, which the relay's world gets a copy of.
      linea = function (llamada) {
        var d = nuevo(null);
        d.detail = llamada;
        lanzarEnN(new Personal(@LLAMADA@, d));
      };
    });
    enN(@RESPUESTA@, function (e) {
      var r = detalle(e);
      if (typeof r !== 'string') return;
      var i = buscar(r, '\n');
      var id = parte(r, 0, i);
      var fin = i > 0 && enEspera[id];
      if (!fin) return;
      delete enEspera[id];
      fin(parte(r, i + 1));
    });
    ponerEnVentana(@PIDE@, ofrecer, true);
    ofrecer();
  })();

  // The answer's text: "+" and the JSON value, "-" and the error text, "="
  // and the JSON of a failed request's answer; empty when the call was
  // dropped.
  var transportar = async function (comando, cuerpo, tipo) {
    if (rechazado) throw 'Command ' + comando + ' not allowed by ACL';
    if (!linea) throw new Caida('the call was dropped');
    var id = proxima++;
    var r = new Promesa(function (resolver) { enEspera[id] = resolver; });
    if (tipo === @TIPO_JSON@) {
      // Percent-encoded, as in the scheme's query: no line break is left in
      // it. A text crosses between worlds as it is, however long; the relay
      // sends a long one by the scheme.
      linea(id + '\n' + codificar(comando) + '\n' + (cuerpo === undefined ? '' : cuerpo));
    } else {
      // Bytes go by the scheme, in an object the relay's world gets a copy of.
      var d = nuevo(null);
      d.id = id;
      d.comando = comando;
      d.tipo = tipo;
      d.cuerpo = cuerpo;
      linea(d);
    }
    var a = await r;
    if (a.length === 0) throw new Caida('the call was dropped');
    var t = parte(a, 1), valor;
    if (a[0] === '-') throw t;
    try { valor = deTexto(t); } catch (e) { valor = t; }
    if (a[0] === '+') return valor;
    throw valor;
  };
)js";

// Where a page may call nothing (its frame or window matches no rule): it
// holds no key and has no relay, and the channel's scheme is shut to it in
// the web process. Every call is refused here, as the access check would.
constexpr std::string_view TRANSPORTE_RECHAZADO = R"js(
  var transportar = function (comando) {
    return Promesa.reject('Command ' + comando + ' not allowed by ACL');
  };
)js";

// The relay, in the program's own script world, where no script of the page
// runs and whose globals the page can neither see nor change: what it reads
// of its frame (the origin, with "null" for a sandboxed frame) is the
// browser's. It takes the line from the page script (see above), adds the
// origin and the key to each call, posts a small one and sends a big one by
// the scheme, and hands the answer back.
constexpr std::string_view RELEVO = R"js((function () {
  'use strict';
  var h = window.webkit && window.webkit.messageHandlers;
  var manejador = h && h[@MANEJADOR@];
  if (!manejador) return;
  var publicar = manejador.postMessage.bind(manejador);
  var clave = @CLAVE@;
  var saludo = @SALUDO@;
  var marco = window;
  var linea = null;
@POR_EL_ESQUEMA@
  var responder = function (texto) {
    linea.dispatchEvent(new CustomEvent(@RESPUESTA@, {detail: texto}));
  };
  // A frame of no origin the window may call from (a sandboxed one, at the
  // panel's own address too) is refused here: nothing of it is sent.
  var permitidos = @ORIGENES@;
  var rechazada = function () {
    var o = String(marco.origin);
    return o === 'null' || (permitidos.length > 0 && permitidos.indexOf(o) < 0);
  };
  var rechazar = function (id, comando) {
    responder(id + '\n-Command ' + comando + ' not allowed by ACL');
  };
  // A JSON call is "id\ncommand\nbody". A small one goes on as one text
  // with the origin and the key in front in place of the id, and its answer
  // comes back behind the id, empty when the call was dropped; a longer one
  // goes by the scheme, in pieces.
  var alLlamar = function (e) {
    var d = e.detail;
    if (typeof d === 'string') {
      var i = d.indexOf('\n');
      if (i <= 0) return;
      var id = d.slice(0, i);
      if (rechazada()) {
        var k = d.indexOf('\n', i + 1), nombre;
        try { nombre = decodeURIComponent(d.slice(i + 1, k)); } catch (x) { k = -1; }
        if (k < 0) responder(id + '\n'); else rechazar(id, nombre);
        return;
      }
      if (d.length <= @LIMITE@ + 4096) {
        publicar(String(marco.origin) + '\n' + clave + d.slice(i)).then(function (r) {
          responder(id + '\n' + String(r));
        }, function () {
          responder(id + '\n');
        });
        return;
      }
      var j = d.indexOf('\n', i + 1), comando;
      try { comando = decodeURIComponent(d.slice(i + 1, j)); } catch (x) { j = -1; }
      if (j < 0) { responder(id + '\n'); return; }
      porElEsquema(comando, d.slice(j + 1), @TIPO_JSON@).then(function (r) {
        responder(id + '\n' + (r.ok ? '+' : '=') + r.texto);
      }, function () {
        responder(id + '\n');
      });
      return;
    }
    if (!d || typeof d !== 'object') return;
    var n = String(d.id);
    if (rechazada()) { rechazar(n, String(d.comando)); return; }
    porElEsquema(String(d.comando), d.cuerpo, @TIPO_BYTES@).then(function (r) {
      responder(n + '\n' + (r.ok ? '+' : '=') + r.texto);
    }, function () {
      responder(n + '\n');
    });
  };
  var alOfrecer = function (e) {
    var n = e.relatedTarget;
    if (linea || !n) return;
    linea = n;
    removeEventListener(@HOLA@, alOfrecer, true);
    n.addEventListener(@LLAMADA@, alLlamar);
    n.dispatchEvent(new CustomEvent(@LISTO@, {detail: rechazada() ? saludo + '-' : saludo}));
  };
  addEventListener(@HOLA@, alOfrecer, true);
  dispatchEvent(new Event(@PIDE@));
})();
)js";

// A JS string literal. The texts put here are ours (hex, names, scheme), but
// they are escaped all the same.
std::string literal(std::string_view s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    bool llano = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == ':' || c == '|' || c == '/' || c == '.';
    if (llano) {
      r.push_back(static_cast<char>(c));
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      r += "\\x";
      r.push_back(HEX[c >> 4]);
      r.push_back(HEX[c & 15]);
    }
  }
  r.push_back('"');
  return r;
}

void reemplazar(std::string& s, std::string_view marca, const std::string& por) {
  for (size_t i = s.find(marca); i != std::string::npos; i = s.find(marca, i + por.size()))
    s.replace(i, marca.size(), por);
}

// The events between the page script and the relay.
void nombrar_eventos(std::string& s) {
  reemplazar(s, "@HOLA@", literal("quillora:linea"));
  reemplazar(s, "@PIDE@", literal("quillora:pide-linea"));
  reemplazar(s, "@LISTO@", literal("quillora:listo"));
  reemplazar(s, "@LLAMADA@", literal("quillora:llamada"));
  reemplazar(s, "@RESPUESTA@", literal("quillora:respuesta"));
}

// The names and numbers both scripts share; the key goes in last, so no
// other replacement can meet it.
void completar(std::string& s, std::string_view clave) {
  nombrar_eventos(s);
  reemplazar(s, "@LIMITE@", std::to_string(LIMITE_DEL_RELEVO));
  reemplazar(s, "@BASE@", literal(canal::URL_DEL_CANAL));
  reemplazar(s, "@TIPO_BYTES@", literal(canal::TIPO_BYTES));
  reemplazar(s, "@TIPO_JSON@", literal(canal::TIPO_JSON));
  reemplazar(s, "@CABECERA_TROZO@", literal(canal::CABECERA_DE_TROZO));
  reemplazar(s, "@CABECERA@", literal(canal::CABECERA_DE_CLAVE));
  reemplazar(s, "@UMBRAL@", std::to_string(canal::UMBRAL_DE_TROZOS));
  reemplazar(s, "@PIEZA@", std::to_string(canal::TAMANO_DE_TROZO));
  reemplazar(s, "@ESCUCHAR@", literal(ordenes::ESCUCHAR));
  reemplazar(s, "@DEJAR@", literal(ordenes::DEJAR_DE_ESCUCHAR));
  reemplazar(s, "@EMITIR@", literal(ordenes::EMITIR));
  reemplazar(s, "@ENTREGA@", literal(FUNCION_DE_ENTREGA));
  reemplazar(s, "@MANEJADOR@", literal(MANEJADOR_DEL_RELEVO));
  if (!clave.empty()) reemplazar(s, "@CLAVE@", literal(clave));
}

std::string pagina_con(std::string_view transporte, bool congelar_prototipo) {
  std::string s(GUION);
  std::string t(transporte);
  reemplazar(t, "@POR_EL_ESQUEMA@", std::string(POR_EL_ESQUEMA));
  reemplazar(s, "@TRANSPORTE@", t);
  if (congelar_prototipo) s.insert(0, "Object.freeze(Object.prototype);\n");
  return s;
}

}  // namespace

std::string guion_de_pagina(std::string_view clave, bool congelar_prototipo) {
  std::string s = pagina_con(TRANSPORTE_DIRECTO, congelar_prototipo);
  completar(s, clave);
  return s;
}

std::string guion_de_pagina_con_relevo(std::string_view saludo, bool congelar_prototipo) {
  std::string s = pagina_con(TRANSPORTE_POR_EL_RELEVO, congelar_prototipo);
  reemplazar(s, "@SALUDO@", literal(saludo));
  completar(s, {});
  return s;
}

std::string guion_de_pagina_sin_llamadas(bool congelar_prototipo) {
  std::string s = pagina_con(TRANSPORTE_RECHAZADO, congelar_prototipo);
  completar(s, {});
  return s;
}

std::string guion_del_relevo(std::string_view clave, std::string_view saludo,
                             std::string_view segmento, const std::vector<std::string>& origenes) {
  std::string s(RELEVO);
  reemplazar(s, "@POR_EL_ESQUEMA@", std::string(POR_EL_ESQUEMA));
  reemplazar(s, "@SALUDO@", literal(saludo));
  std::string lista = "[";
  for (const auto& o : origenes) lista += (lista.size() > 1 ? "," : "") + literal(o);
  reemplazar(s, "@ORIGENES@", lista + "]");
  if (!segmento.empty())
    reemplazar(s, "@BASE@",
               literal(std::string(canal::URL_DEL_CANAL) + std::string(segmento) + "/"));
  completar(s, clave);
  return s;
}

std::optional<MensajeDelRelevo> leer_mensaje_del_relevo(std::string_view m) {
  std::string_view partes[3];
  for (auto& p : partes) {
    size_t i = m.find('\n');
    if (i == std::string_view::npos) return std::nullopt;
    p = m.substr(0, i);
    m.remove_prefix(i + 1);
  }
  auto comando = canal::decodificar_comando(partes[2]);
  if (!comando) return std::nullopt;
  return MensajeDelRelevo{partes[0], partes[1], std::move(*comando), m};
}

std::optional<std::string> guion_de_entrega(std::string_view evento, std::string_view carga_json) {
  if (!json::validar(carga_json)) return std::nullopt;
  // Valid JSON may hold U+2028 and U+2029 inside strings; written as escapes
  // they read the same and can never end a line of script.
  std::string carga;
  carga.reserve(carga_json.size());
  for (size_t i = 0; i < carga_json.size(); ++i) {
    if (carga_json.substr(i, 3) == "\xE2\x80\xA8") {
      carga += "\\u2028";
      i += 2;
    } else if (carga_json.substr(i, 3) == "\xE2\x80\xA9") {
      carga += "\\u2029";
      i += 2;
    } else {
      carga.push_back(carga_json[i]);
    }
  }
  std::string f = formatear("window[{}]", literal(FUNCION_DE_ENTREGA));
  return formatear("{} && {}({}, {});", f, f, json::cadena(evento), carga);
}

}  // namespace kit
