// The updater: its settings (the "updater" entry of the context's plug-in
// settings, kept by the plug-in as managed state of the application), the
// update check against the service's endpoint, the download, the signature
// check against `pubkey` and the replacement of the installed program.
//
// Transport: https only, for the endpoint, every redirect and the package.
// The server's certificate is checked against the system's trust store and
// the host name; nothing turns either check off.
//
// The endpoint answers either 204 (no update) or 200 with one release record,
// a JSON object:
//   "version"    the release's semantic version, "1.2.3" (a leading "v" is
//                allowed); not newer than the running version: no update
//   "url"        https address of the package
//   "signature"  the package's minisign signature file (its four lines), or
//                that text in base64
//   "notes"      optional text, the release notes
//   "pub_date"   optional text, the publication date (RFC 3339)
// Other keys are skipped; a repeated key is refused.
//
// The package on Linux is the program's single executable (an ELF file for
// this machine). Installing writes it to a temporary file beside the
// installed one and renames it over the old one, so the installed program is
// at every instant either the old file or the whole new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/contexto.hpp"

namespace kit {

struct AjustesDelActualizador {
  // Addresses with the placeholders {{target}}, {{arch}}, {{current_version}}.
  std::vector<std::string> puntos_de_consulta;
  std::string clave_publica;                    // base64 of a minisign public-key file
  std::string modo_de_instalacion = "passive";  // Windows installers only
};

// Strict: every key known, none repeated; at least one endpoint, each an
// absolute URL; a public key that reads as a minisign key (base64 of the
// key file).
Resultado<AjustesDelActualizador> leer_ajustes_del_actualizador(std::string_view json);

namespace actualizador {

// What the endpoint's placeholders are filled with. The service knows this
// program by the target and architecture of its first build; the system this
// copy really runs on travels in the User-Agent header.
inline constexpr std::string_view OBJETIVO = "darwin";
inline constexpr std::string_view ARQUITECTURA = "x86_64";

inline constexpr std::string_view TEXTO_DE_PROTOCOLO_INSEGURO =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The largest package accepted.
inline constexpr uint64_t TAMANO_MAXIMO_DEL_PAQUETE = 512ull * 1024 * 1024;

// Fills the three placeholders, each written plainly ({{target}}) or
// percent-encoded (%7B%7Btarget%7D%7D, hex digits in either case).
std::string formar_direccion(std::string_view plantilla, std::string_view objetivo,
                             std::string_view arquitectura, std::string_view version_actual);

// Semantic versions: "major.minor.patch", optionally "-pre" and "+build".
Resultado<VersionSemantica> leer_version(std::string_view texto);
// <0, 0, >0 by semantic-version precedence (the build part is ignored).
int comparar(const VersionSemantica& a, const VersionSemantica& b);
std::string escribir_version(const VersionSemantica& v);

// One release, as the endpoint describes it.
struct Lanzamiento {
  std::string version;  // as written by the server, less a leading "v"
  std::string notas;
  std::optional<std::string> fecha;
  std::string url;
  std::string firma;     // the signature file's text
  std::string registro;  // the record as received (compact JSON)
};
Resultado<Lanzamiento> leer_lanzamiento(std::string_view json);

// Checks `paquete` against the signature file text and the public key
// setting (base64 of the key file). Error: why it does not verify.
Resultado<void> verificar_paquete(std::string_view clave_publica_base64, std::string_view firma,
                                  std::string_view paquete);

// Whether the bytes are an executable this machine runs (ELF, its class,
// byte order and machine).
Resultado<void> comprobar_ejecutable(std::string_view paquete);

// Replaces `programa` with `paquete`: a temporary file in the same folder,
// written, flushed and given the old file's permissions (0755 when there is
// none), then renamed over it. On any failure the temporary file is removed
// and `programa` is as it was.
Resultado<void> reemplazar_programa(const std::filesystem::path& programa,
                                    std::string_view paquete);

struct Progreso {
  uint64_t recibidos = 0;
  std::optional<uint64_t> total;  // the announced length, if any
};
// Called from the downloading thread as bytes arrive.
using AlProgresar = std::function<void(const Progreso&)>;

class Actualizador {
 public:
  // `programa`: the installed executable that an install replaces.
  Actualizador(AjustesDelActualizador ajustes, std::string version_actual,
               std::filesystem::path programa);

  const std::string& version_actual() const { return version_actual_; }
  const std::filesystem::path& programa() const { return programa_; }

  // Asks each endpoint in turn until one answers. nullopt: no update (204,
  // or a version that is not newer). Error: the last endpoint's failure, or
  // the secure-protocol text for an endpoint that is not https.
  Resultado<std::optional<Lanzamiento>> comprobar() const;
  // The package's bytes, whole and verified against the public key.
  Resultado<std::string> descargar(const Lanzamiento& lanzamiento, AlProgresar progreso = {}) const;
  // Verifies again, then replaces the program. Nothing is touched unless the
  // package verifies and is an executable for this machine.
  Resultado<void> instalar(const Lanzamiento& lanzamiento, std::string_view paquete) const;
  Resultado<void> descargar_e_instalar(const Lanzamiento& lanzamiento,
                                       AlProgresar progreso = {}) const;

 private:
  AjustesDelActualizador ajustes_;
  std::string version_actual_;
  std::filesystem::path programa_;
};

// Where an install puts the program, as managed state of the application.
// The plug-in sets it to programa_en_ejecucion(); a test points it at a
// temporary folder.
struct DestinoDeInstalacion {
  std::filesystem::path programa;
};

// The network a test stands in for the update server: an authority that
// replaces the system's trust store, and host names resolved to its server
// ("name:port:address", as libcurl's resolve list). The program never sets
// it: the system's trust store is then the only trust.
struct RedDelActualizador {
  std::string autoridad_pem;
  std::vector<std::string> resoluciones;
};
void fijar_red_del_actualizador(RedDelActualizador red);

}  // namespace actualizador

}  // namespace kit
