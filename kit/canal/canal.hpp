// The command channel: the one door through which a page's call reaches a
// command, whatever toolkit carries it. The toolkit turns a request into a
// PeticionDeCanal and hands it to Canal::recibir with the call's answer
// channel; the canal checks the call (kit/acceso.hpp) and routes it.
//
// Wire format (what the page script of kit/guion_de_pagina.hpp sends):
//
//   POST quillora-ipc://localhost/?<command, percent-encoded>
//   (on WebKit quillora-ipc://localhost/<the launch's path segment>/?<...>)
//   (in the query, which a web view never rewrites: in the path "", "." and
//   ".." would be collapsed as dot segments before the call got here)
//   Quillora-Clave: <the launch's invoke key>
//   Content-Type: application/json           body: the arguments, JSON text
//              or application/octet-stream   body: raw bytes
//   Quillora-Trozo: <id> <index> <count> <total>   only on a piece of a big
//              body sent in pieces (kit/canal/trozos.hpp); an unfinished
//              call's pieces are answered 200 with null
//   The body is read only once the headers have passed: the key, the
//   access rules, a name some handler takes, the declared length and, for a
//   piece, its header against its call and the limits of trozos.hpp.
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
//   Small JSON calls on WebKit come by the relay of guion_de_pagina.hpp
//   instead (a script message with a reply); the toolkit fills the same
//   PeticionDeCanal from the relay's message, with the origin that the
//   relay, in its own script world, read from its frame, and the labels of
//   the web view whose content manager got the message.
//
//   Events: to deliver an event to a page, run guion_de_entrega() in it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/canal/acceso.hpp"
#include "kit/canal/instalaciones.hpp"
#include "kit/canal/protocolo.hpp"
#include "kit/canal/trozos.hpp"
#include "kit/kit.hpp"

namespace kit::canal {

// Reads the next bytes of a request's body: at most `capacidad` of them at
// `destino`, fewer only where the body ends; how many, or nothing when it
// cannot be read.
using LectorDeCuerpo = std::function<std::optional<size_t>(char* destino, size_t capacidad)>;

// What a toolkit knows of one page request. Everything but the body comes
// first: the channel checks the key, the page, the name and the declared
// lengths, and only for a call it admits reads the body, and no more of it
// than it allowed.
struct PeticionDeCanal {
  std::string comando;               // exactly as the page sent it (decoded)
  std::string tipo_de_contenido;     // the Content-Type header, "" when none
  std::string cuerpo;                // a body the toolkit holds already (the relay's)
  std::optional<std::string> clave;  // the Quillora-Clave header, if any
  std::string origen;                // the request's Origin, or the page's URL
  std::string etiqueta_de_ventana;
  std::string etiqueta_de_vista;
  std::optional<std::string> trozo;  // the Quillora-Trozo header, if any
  // A body still in its request (then `cuerpo` stays empty): the length the
  // request declares (Content-Length), when it declares one, and its
  // reader. The channel calls the reader only once the call is admitted,
  // one read at a time, for at most the length it allows and one byte more
  // (to see the end): without an application, at once; with one, on the
  // loop for a body of no more than `UMBRAL_DE_LECTURA_APARTE` (with no
  // length declared, that much first) and on a thread of the blocking pool
  // for the rest, a bigger body or a piece. The reader of a call that does
  // not pass is never called, and goes with its request; whoever holds the
  // stream closes it when the reader goes, on whatever thread.
  std::optional<size_t> largo_declarado;
  LectorDeCuerpo lector;
};

enum class Desenlace {
  descartada,      // no or wrong invoke key: nothing was answered
  rechazada,       // refused by the access rules, answered with the ACL text
  carga_invalida,  // allowed, but the body is no JSON: answered with an error
  a_instalacion,   // handed to a toolkit facility
  al_programa,     // handed to the program's command handler
  no_encontrada,   // nobody knew the name: answered "Command {} not found"
  trozo,           // a piece of an unfinished call, kept: answered null
  diferida,        // a big body, checked off the loop; routed on the loop after
};

class Canal {
 public:
  // `esquemas_registrados`: the URI schemes registered with the web views;
  // a page on one of them counts as local.
  Canal(std::shared_ptr<const ReglasDeAcceso> reglas, ClaveDeInvocacion clave,
        ManejadorDeComandos comandos, std::shared_ptr<Instalaciones> instalaciones,
        std::vector<std::string> esquemas_registrados = {std::string(ESQUEMA_DE_RECURSOS),
                                                         std::string(ESQUEMA_DEL_CANAL)});

  const ClaveDeInvocacion& clave() const { return clave_; }
  Instalaciones& instalaciones() const { return *instalaciones_; }
  // The page script, with this launch's key in it.
  std::string guion() const;

  // Checks and routes one call. Call it on the loop's thread (commands run
  // there). On `descartada` the respondedor was not touched. In order: the
  // key (none or a wrong one: dropped), the access rules, the name (one no
  // handler takes is answered "Command {} not found" at once), the body's
  // declared length and, for a piece, its header against its call and the
  // limits; only then is the body read. A body read by its reader over
  // `UMBRAL_DE_LECTURA_APARTE`, or held over `UMBRAL_DE_REVISION_APARTE`,
  // is read and checked on the application's blocking pool (when there is
  // an application), and the call routed on the loop after: `diferida`.
  Desenlace recibir(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& peticion,
                    std::shared_ptr<Respondedor> respuesta) const;

  // Drops the unfinished calls in pieces of a window's pages: the toolkit
  // calls it when the window's page navigates and when the window goes.
  void olvidar_trozos(std::string_view etiqueta_de_ventana) const;
  // Unfinished calls in pieces, and the bytes they reserve.
  size_t llamadas_en_trozos() const;
  size_t bytes_en_trozos() const;

 private:
  bool tiene_manejador(const NombreDividido& nombre, const Resolucion& acceso) const;
  Desenlace en_trozos(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p,
                      std::shared_ptr<Respondedor> respuesta, std::string_view en_tabla,
                      NombreDividido nombre) const;
  Desenlace leer_y_seguir(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p,
                          std::shared_ptr<Respondedor> respuesta, std::string_view en_tabla,
                          NombreDividido nombre, size_t permitido) const;
  Desenlace seguir(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p,
                   std::shared_ptr<Respondedor> respuesta, std::string_view en_tabla,
                   NombreDividido nombre, size_t permitido) const;
  void revisar_y_seguir(std::shared_ptr<Aplicacion> app, std::shared_ptr<PeticionDeCanal> pendiente,
                        std::shared_ptr<Respondedor> respuesta, std::string_view en_tabla,
                        NombreDividido nombre) const;
  Desenlace encaminar(std::shared_ptr<Aplicacion> app, PeticionDeCanal&& p, Carga&& carga,
                      std::string_view en_tabla, const NombreDividido& nombre,
                      std::shared_ptr<Respondedor> respuesta) const;

  std::shared_ptr<const ReglasDeAcceso> reglas_;
  ClaveDeInvocacion clave_;
  ManejadorDeComandos comandos_;
  std::shared_ptr<Instalaciones> instalaciones_;
  std::vector<std::string> esquemas_registrados_;
  std::shared_ptr<Trozos> trozos_ = std::make_shared<Trozos>();
};

// Bodies longer than this are checked (JSON) or copied (bytes) off the loop.
inline constexpr size_t UMBRAL_DE_REVISION_APARTE = 1u << 20;
// Bodies still in their request longer than this, or of no declared
// length once this much is read, are read off the loop.
inline constexpr size_t UMBRAL_DE_LECTURA_APARTE = 64u << 10;
// The internal fetch of channel data passes the access rules unchecked, so
// it takes no pieces and no body longer than this.
inline constexpr size_t LIMITE_DEL_CUERPO_DE_LA_TRAIDA = 1024;

// What a toolkit does when the application is built: a new invoke key for
// this launch, the rule set of the context, the program's command handler,
// and the facilities (the events facility is installed when absent).
Resultado<Canal> crear_canal(std::shared_ptr<const ReglasDeAcceso> reglas,
                             ManejadorDeComandos comandos,
                             std::shared_ptr<Instalaciones> instalaciones = nullptr);

// The command named by a request's address: its query, percent-decoded
// ("quillora-ipc://localhost/?x%7Cy" gives "x|y", ".../?" the empty name).
// With a `segmento` the path must be that one segment instead
// ("quillora-ipc://localhost/<segmento>/?x"): WebKit lets only such
// addresses through to the program, and only from frames that may call.
// Nothing for another scheme, host or path, no query, or a bad escape.
std::optional<std::string> comando_de_url(std::string_view url, std::string_view segmento = {});
// A percent-encoded command name decoded; nothing for a bad escape.
std::optional<std::string> decodificar_comando(std::string_view codificado);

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

// Event names stay plain so they read the same in every page: letters,
// digits and "-", "/", ":", "_", at least one.
bool nombre_de_evento_valido(std::string_view evento);

}  // namespace kit::canal
