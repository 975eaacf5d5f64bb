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
  var clave = @CLAVE@;
  var base = @BASE@;
  var traer = window.fetch.bind(window);
  var aTexto = JSON.stringify, deTexto = JSON.parse, codificar = encodeURIComponent;
  var Bufer = ArrayBuffer, esVista = ArrayBuffer.isView;
  var congelar = Object.freeze, definir = Object.defineProperty, nuevo = Object.create;
  var diferir = window.setTimeout;
  // For bodies sent in pieces; where the page has no encoder or no random
  // source (never in a web view), a body goes whole.
  var U8 = Uint8Array, techo = Math.ceil, cortar = Function.prototype.call.bind(U8.prototype.subarray);
  var umbral = @UMBRAL@, pieza = @PIEZA@, cifras = '0123456789abcdef';
  var aUtf8 = window.TextEncoder ? (function (c) { return c.encode.bind(c); })(new window.TextEncoder()) : null;
  var azar = window.crypto && window.crypto.getRandomValues ? window.crypto.getRandomValues.bind(window.crypto) : null;
  var llamar = Function.prototype.call;
  var buscar = llamar.bind(String.prototype.indexOf), parte = llamar.bind(String.prototype.slice);
  var oyentes = nuevo(null);
  var siguiente = 1;

  // The line to this frame's relay (a script of ours in a world of its own,
  // which alone may post to the program and which adds the frame's origin as
  // the browser has it). Both scripts run at document start, in either
  // order, before any script of the page: the relay asks for the line, this
  // script hands it a detached node, and uses it only once the relay has
  // answered on that node with the launch's greeting. Events on a detached
  // node reach no listener of the page.
  var linea = null;
  var enEspera = nuevo(null);
  var proxima = 1;
  var saludo = @SALUDO@;
  if (saludo !== null && typeof document !== 'undefined') (function () {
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
      if (linea || ofertas >= 2) return;
      ++ofertas;
      var d = nuevo(null);
      d.relatedTarget = n;
      lanzarEnVentana(new DeRaton(@HOLA@, d));
    };
    enN(@LISTO@, function (e) {
      if (linea || detalle(e) !== saludo) return;
      quitarDeVentana(@PIDE@, ofrecer, true);
      // One text each way: a text crosses between worlds as it is, where
      // an object would be copied, and posts as one value.
      linea = function (id, comando, cuerpo) {
        var d = nuevo(null);
        d.detail = id + '\n' + clave + '\n' + comando + '\n' + cuerpo;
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

  // A small JSON call through the relay: the answer's text ("+" and the
  // JSON value, "-" and the error text), empty when the call was dropped.
  var Promesa = Promise, Caida = TypeError;
  var porLaLinea = function (comando, cuerpo) {
    // Percent-encoded, as in the scheme's query: no line break is left in it.
    var c = codificar(comando);
    var id = proxima++;
    var r = new Promesa(function (resolver) { enEspera[id] = resolver; });
    linea(id, c, cuerpo);
    return r;
  };

  var enviar = function (comando, cuerpo, tipo, trozo) {
    // A literal defines its members outright: no setter is ever consulted.
    var cabeceras = trozo === undefined ? {'Content-Type': tipo, [@CABECERA@]: clave}
                                        : {'Content-Type': tipo, [@CABECERA@]: clave, [@CABECERA_TROZO@]: trozo};
    // The name travels in the query, which no URL parser rewrites.
    return traer(base + '?' + codificar(comando), {method: 'POST', body: cuerpo, headers: cabeceras});
  };

  var responder = async function (r) {
    var texto = await r.text();
    var valor;
    try { valor = deTexto(texto); } catch (e) { valor = texto; }
    if (r.ok) return valor;
    throw valor;
  };

  var idDeLlamada = function () {
    var b = new U8(16), s = '';
    azar(b);
    for (var i = 0; i < 16; i++) s += cifras[b[i] >> 4] + cifras[b[i] & 15];
    return s;
  };

  var invoke = async function (comando, args) {
    if (typeof comando !== 'string') throw 'the command name must be a text';
    if (args === undefined) args = {};
    var cuerpo, tipo, bytes = null;
    if (args instanceof Bufer || esVista(args)) {
      cuerpo = args;
      tipo = @TIPO_BYTES@;
      bytes = args instanceof Bufer ? new U8(args) : new U8(args.buffer, args.byteOffset, args.byteLength);
    } else {
      cuerpo = aTexto(args);
      tipo = @TIPO_JSON@;
      // Large bodies go by the scheme, which streams them.
      if (linea && (cuerpo === undefined || cuerpo.length <= @LIMITE@)) {
        var a = await porLaLinea(comando, cuerpo === undefined ? '' : cuerpo);
        if (a.length === 0) throw new Caida('the call was dropped');
        var t = parte(a, 1);
        if (a[0] !== '+') throw t;
        try { return deTexto(t); } catch (e) { return t; }
      }
      // A text this long may pass the threshold once encoded.
      if (aUtf8 && cuerpo !== undefined && cuerpo.length * 3 > umbral) bytes = aUtf8(cuerpo);
    }
    if (bytes === null || bytes.length <= umbral || !azar) return responder(await enviar(comando, cuerpo, tipo));
    // A big body goes in pieces, one request after another, so the program
    // never takes it whole in one go (kit/canal/trozos.hpp).
    var id = idDeLlamada(), total = bytes.length, cuantos = techo(total / pieza);
    for (var i = 0; ; i++) {
      var r = await enviar(comando, cortar(bytes, i * pieza, (i + 1) * pieza), tipo,
                           id + ' ' + i + ' ' + cuantos + ' ' + total);
      if (i + 1 === cuantos || !r.ok) return responder(r);
    }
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

// The relay, in the program's own script world, where no script of the page
// runs and whose globals the page can neither see nor change: what it reads
// of its frame (the origin, with "null" for a sandboxed frame) is the
// browser's. It takes the line from the page script (see above), posts each
// call with that origin and hands the answer back.
constexpr std::string_view RELEVO = R"js((function () {
  'use strict';
  var h = window.webkit && window.webkit.messageHandlers;
  var manejador = h && h[@MANEJADOR@];
  if (!manejador) return;
  var publicar = manejador.postMessage.bind(manejador);
  var saludo = @SALUDO@;
  var marco = window;
  var linea = null;
  var responder = function (texto) {
    linea.dispatchEvent(new CustomEvent(@RESPUESTA@, {detail: texto}));
  };
  // A call is "id\nkey\ncommand\nbody"; it goes on as one text with the
  // origin in front (which holds no line break) in place of the id, and its
  // answer comes back behind the id, empty when the call was dropped.
  var alLlamar = function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var i = d.indexOf('\n');
    if (i <= 0) return;
    var id = d.slice(0, i);
    publicar(String(marco.origin) + d.slice(i)).then(function (r) {
      responder(id + '\n' + String(r));
    }, function () {
      responder(id + '\n');
    });
  };
  var alOfrecer = function (e) {
    var n = e.relatedTarget;
    if (linea || !n) return;
    linea = n;
    removeEventListener(@HOLA@, alOfrecer, true);
    n.addEventListener(@LLAMADA@, alLlamar);
    n.dispatchEvent(new CustomEvent(@LISTO@, {detail: saludo}));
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

}  // namespace

std::string guion_del_relevo(std::string_view saludo) {
  std::string s(RELEVO);
  nombrar_eventos(s);
  reemplazar(s, "@MANEJADOR@", literal(MANEJADOR_DEL_RELEVO));
  reemplazar(s, "@SALUDO@", literal(saludo));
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

std::string guion_de_pagina(std::string_view clave, bool congelar_prototipo,
                            std::string_view saludo) {
  std::string s(GUION);
  nombrar_eventos(s);
  reemplazar(s, "@LIMITE@", std::to_string(LIMITE_DEL_RELEVO));
  reemplazar(s, "@SALUDO@", saludo.empty() ? std::string("null") : literal(saludo));
  // The key goes in last, so no other replacement can meet it.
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
  reemplazar(s, "@CLAVE@", literal(clave));
  if (congelar_prototipo) s.insert(0, "Object.freeze(Object.prototype);\n");
  return s;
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
