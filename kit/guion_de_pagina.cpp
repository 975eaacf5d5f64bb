#include "kit/guion_de_pagina.hpp"

#include "kit/canal.hpp"
#include "kit/formato.hpp"
#include "kit/instalaciones.hpp"
#include "kit/json.hpp"

namespace kit {

namespace {

// Everything the closure needs is taken before any page script runs, so a
// page that later replaces fetch, JSON or encodeURIComponent changes nothing
// here. With Object.prototype frozen no setter or getter can sit on the
// objects handed to fetch, which is where the key travels.
constexpr std::string_view guion = R"js((function () {
  'use strict';
  if (Object.getOwnPropertyDescriptor(window, 'quillora')) return;
  var clave = @CLAVE@;
  var base = @BASE@;
  var traer = window.fetch.bind(window);
  var aTexto = JSON.stringify, deTexto = JSON.parse, codificar = encodeURIComponent;
  var Bufer = ArrayBuffer, esVista = ArrayBuffer.isView;
  var congelar = Object.freeze, definir = Object.defineProperty, nuevo = Object.create;
  var diferir = window.setTimeout;
  var oyentes = nuevo(null);
  var siguiente = 1;

  var invoke = async function (comando, args) {
    if (typeof comando !== 'string') throw 'the command name must be a text';
    if (args === undefined) args = {};
    var cuerpo, tipo;
    if (args instanceof Bufer || esVista(args)) {
      cuerpo = args;
      tipo = @TIPO_BYTES@;
    } else {
      cuerpo = aTexto(args);
      tipo = @TIPO_JSON@;
    }
    // A literal defines its members outright: no setter is ever consulted.
    var cabeceras = {'Content-Type': tipo, [@CABECERA@]: clave};
    var r = await traer(base + codificar(comando), {method: 'POST', body: cuerpo, headers: cabeceras});
    var texto = await r.text();
    var valor;
    try { valor = deTexto(texto); } catch (e) { valor = texto; }
    if (r.ok) return valor;
    throw valor;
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
      static constexpr char hex[] = "0123456789abcdef";
      r += "\\x";
      r.push_back(hex[c >> 4]);
      r.push_back(hex[c & 15]);
    }
  }
  r.push_back('"');
  return r;
}

void reemplazar(std::string& s, std::string_view marca, const std::string& por) {
  for (size_t i = s.find(marca); i != std::string::npos; i = s.find(marca, i + por.size()))
    s.replace(i, marca.size(), por);
}

}  // namespace

std::string guion_de_pagina(std::string_view clave, bool congelar_prototipo) {
  std::string s(guion);
  // The key goes in last, so no other replacement can meet it.
  reemplazar(s, "@BASE@", literal(canal::url_del_canal));
  reemplazar(s, "@TIPO_BYTES@", literal(canal::tipo_bytes));
  reemplazar(s, "@TIPO_JSON@", literal(canal::tipo_json));
  reemplazar(s, "@CABECERA@", literal(canal::cabecera_de_clave));
  reemplazar(s, "@ESCUCHAR@", literal(ordenes::escuchar));
  reemplazar(s, "@DEJAR@", literal(ordenes::dejar_de_escuchar));
  reemplazar(s, "@EMITIR@", literal(ordenes::emitir));
  reemplazar(s, "@ENTREGA@", literal(funcion_de_entrega));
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
  std::string f = formatear("window[{}]", literal(funcion_de_entrega));
  return formatear("{} && {}({}, {});", f, f, json::cadena(evento), carga);
}

}  // namespace kit
