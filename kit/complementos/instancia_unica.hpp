// One running instance per user: a local stream socket in a folder private
// to the user. A second launch hands its working folder and command line to
// the running instance and ends with status 0.
//
// The hand-over message: the working folder as UTF-8 (empty when it cannot
// be read or is not UTF-8), two NUL bytes, then the command-line arguments
// joined by single NUL bytes, with no terminator.
//
// Trust: the socket lives in $XDG_RUNTIME_DIR when that is a folder of ours
// with mode 0700, else in /tmp/quillora-<uid> (created 0700 and checked: a
// real folder, not a link, ours, mode 0700). A socket file there that is not
// ours is never connected to, removed or replaced. Both ends check the
// other's user with SO_PEERCRED; messages are bounded in size and time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/contexto.hpp"

namespace kit {

inline constexpr size_t MAXIMO_MENSAJE_DE_INSTANCIA = 64 * 1024;

struct MensajeDeInstancia {
  std::vector<std::string> argumentos;  // program path first
  std::string carpeta;
  bool operator==(const MensajeDeInstancia&) const = default;
};

// The socket's file name: the bundle identifier with every "." and "-"
// made "_", then "_si.sock".
std::string nombre_de_socket_de_instancia(std::string_view identificador);

std::string componer_mensaje_de_instancia(std::string_view carpeta,
                                          const std::vector<std::string>& argumentos);
// Pure: nullopt for a message without the two NULs or over the size bound.
std::optional<MensajeDeInstancia> leer_mensaje_de_instancia(std::string_view bytes);

// Checks a folder with lstat: a directory, not a symbolic link, owned by
// `dueno`, no access for group or others. Error: why not.
Resultado<void> comprobar_carpeta_privada(const std::filesystem::path& carpeta, uid_t dueno);
// The per-user folder for the socket (see above), created when missing.
Resultado<std::filesystem::path> carpeta_de_instancia();
// The user at the other end of a connected local socket.
Resultado<uid_t> usuario_del_par(int descriptor);

struct OpcionesDeInstanciaUnica {
  // The folder holding the socket; none: carpeta_de_instancia().
  std::optional<std::filesystem::path> carpeta;
  // What a second launch does once it has handed over; none: flushes the
  // standard streams and ends the process with status 0.
  std::function<void()> al_entregar;
  // How long the listener waits for one hand-over to arrive whole.
  std::chrono::milliseconds espera_de_lectura{2000};
};

// Removes the socket files this process still listens on, as a normal exit
// does; for a backend that must end the process without exit() (the X
// server gone).
void retirar_sockets_de_instancia();

std::unique_ptr<Complemento> complemento_de_instancia_unica(ManejadorDeSegundaInstancia m,
                                                            OpcionesDeInstanciaUnica opciones);

}  // namespace kit
