// The command channel: the one door through which a page's call reaches a
// command, whatever toolkit carries it. The toolkit turns a request into a
// PeticionDeCanal and hands it to Canal::recibir with the call's answer
// channel; the canal checks the call (kit/acceso.hpp) and routes it.
//
// Wire format (what the page script of kit/guion_de_pagina.hpp sends):
//
//   POST quillora-ipc://localhost/<command, percent-encoded>
//   Quillora-Clave: <the launch's invoke key>
//   Content-Type: application/json           body: the arguments, JSON text
//              or application/octet-stream   body: raw bytes
//
//   The toolkit adds what only it knows, never what the request says:
//   - `origen`: the request's Origin header, as the web view set it. With no
//     Origin header pass the empty text (the call is then refused).
//   - the labels of the web view that made the request and of its window,
//     taken from the web view itself.
//   comando_de_url() gives the command from the request's address.
//
//   Answer (respuesta_http() builds it from what the Respondedor sends):
//   200, Content-Type: application/json, body: the command's JSON value;
//   400, Content-Type: application/json, body: the error text as a JSON
//   string. Both carry Access-Control-Allow-Origin with the request's Origin.
//   A CORS preflight (OPTIONS) gets 204 with cabeceras_de_preflight().
//   A dropped call (no key, a wrong key, an unreadable address) gets no
//   answer text: finish the request with a transport error and no body.
//
//   Events: to deliver an event to a page, run guion_de_entrega() in it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/acceso.hpp"
#include "kit/instalaciones.hpp"
#include "kit/kit.hpp"

namespace kit::canal {

// The channel's own scheme, and the plain-HTTP pseudo-origin through which a
// toolkit without custom schemes would post calls. Both stand in the
// connect-src of the security policy.
inline constexpr std::string_view esquema_del_canal = "quillora-ipc";
inline constexpr std::string_view fuente_del_canal = "quillora-ipc:";
inline constexpr std::string_view origen_http_del_canal = "http://quillora-ipc.localhost";
inline constexpr std::string_view url_del_canal = "quillora-ipc://localhost/";

// The program's own asset scheme and host, where the loading page is served.
inline constexpr std::string_view esquema_de_recursos = "quillora";
inline constexpr std::string_view anfitrion_de_recursos = "localhost";
inline constexpr std::string_view url_de_recursos = "quillora://localhost/";

inline constexpr std::string_view cabecera_de_clave = "Quillora-Clave";
inline constexpr std::string_view tipo_json = "application/json";
inline constexpr std::string_view tipo_bytes = "application/octet-stream";

// What a toolkit knows of one page request.
struct PeticionDeCanal {
  std::string comando;            // exactly as the page sent it (decoded)
  std::string tipo_de_contenido;  // the Content-Type header, "" when none
  std::string cuerpo;             // the request's body
  std::optional<std::string> clave;  // the Quillora-Clave header, if any
  std::string origen;             // the request's Origin, or the page's URL
  std::string etiqueta_de_ventana;
  std::string etiqueta_de_vista;
};

enum class Desenlace {
  descartada,      // no or wrong invoke key: nothing was answered
  rechazada,       // refused by the access rules, answered with the ACL text
  carga_invalida,  // allowed, but the body is no JSON: answered with an error
  a_instalacion,   // handed to a toolkit facility
  al_programa,     // handed to the program's command handler
  no_encontrada,   // nobody knew the name: answered "Command {} not found"
};

class Canal {
 public:
  // `esquemas_registrados`: the URI schemes registered with the web views;
  // a page on one of them counts as local.
  Canal(std::shared_ptr<const ReglasDeAcceso> reglas, ClaveDeInvocacion clave,
        ManejadorDeComandos comandos, std::shared_ptr<Instalaciones> instalaciones,
        std::vector<std::string> esquemas_registrados = {std::string(esquema_de_recursos),
                                                         std::string(esquema_del_canal)});

  const ClaveDeInvocacion& clave() const { return clave_; }
  Instalaciones& instalaciones() const { return *instalaciones_; }
  // The page script, with this launch's key in it.
  std::string guion() const;

  // Checks and routes one call. Call it on the loop's thread (commands run
  // there). On `descartada` the respondedor was not touched.
  Desenlace recibir(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& peticion,
                    std::shared_ptr<Respondedor> respuesta) const;

 private:
  std::shared_ptr<const ReglasDeAcceso> reglas_;
  ClaveDeInvocacion clave_;
  ManejadorDeComandos comandos_;
  std::shared_ptr<Instalaciones> instalaciones_;
  std::vector<std::string> esquemas_registrados_;
};

// What a toolkit does when the application is built: a new invoke key for
// this launch, the rule set of the context, the program's command handler,
// and the facilities (the events facility is installed when absent).
Resultado<Canal> crear_canal(std::shared_ptr<const ReglasDeAcceso> reglas, ManejadorDeComandos comandos,
                             std::shared_ptr<Instalaciones> instalaciones = nullptr);

// The command named by a request's address ("quillora-ipc://localhost/x%7Cy"
// gives "x|y"). Nothing for another scheme or host, an empty name or a bad
// percent escape.
std::optional<std::string> comando_de_url(std::string_view url);

struct RespuestaHttp {
  int estado = 200;
  std::vector<std::pair<std::string, std::string>> cabeceras;
  std::string cuerpo;
};
// The HTTP answer for what a Respondedor sent (exito, contenido), for a
// request that carried `origen` as its Origin.
RespuestaHttp respuesta_http(bool exito, std::string contenido, std::string_view origen);
std::vector<std::pair<std::string, std::string>> cabeceras_de_preflight(std::string_view origen);

// The events facility the page script needs ("plataforma:evento|..."):
// listening is kept by the page itself, emitting reaches every page through
// Aplicacion::emitir. emitir_a is left to a toolkit that knows targets.
void instalar_eventos(Instalaciones& instalaciones);

}  // namespace kit::canal
