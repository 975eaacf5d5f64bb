// Saving a report that a page made (CSV or PDF) into the user's Downloads
// folder: the name is cleaned, nothing is ever overwritten, and the saved
// file is shown in the desktop's file manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit.hpp"

namespace quillora::descargas {

inline constexpr size_t TAMANO_MAXIMO = 52'428'800;  // 50 MiB
inline constexpr std::string_view EXTENSIONES_PERMITIDAS[] = {"csv", "pdf"};
inline constexpr std::string_view NOMBRES_RESERVADOS[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
inline constexpr size_t CARACTERES_DEL_NOMBRE = 120;
// What a file name may hold on Linux file systems (NAME_MAX), in bytes.
inline constexpr size_t BYTES_DEL_NOMBRE = 255;
inline constexpr int ULTIMO_NUMERO = 999;

inline constexpr std::string_view DEMASIADO_GRANDE = "El archivo es demasiado grande.";
inline constexpr std::string_view NO_SE_PUEDE_GUARDAR = "Ese archivo no se puede guardar.";
inline constexpr std::string_view SIN_CARPETA = "No se encontró la carpeta Descargas.";
inline constexpr std::string_view DEMASIADOS =
    "Ya hay demasiados archivos con ese nombre en Descargas.";

// The stem's first 120 scalar values with every character that is not a
// letter, a number or one of " -_()." written as "-", then trimmed of
// blanks, of dots at both ends and of blanks again; "informe" when nothing
// is left.
std::string limpiar_nombre(std::string_view tallo);

struct NombreLimpio {
  std::string tallo;
  std::string extension;  // lower case, one of EXTENSIONES_PERMITIDAS
};

// From the proposed name: its last path component, split at its last dot,
// the extension checked and the stem cleaned (reserved device names get the
// prefix "informe-"). Error: NO_SE_PUEDE_GUARDAR.
kit::Resultado<NombreLimpio> nombre_para_guardar(std::string_view propuesto);

// The k-th name of the series, "stem.ext" for 1 and "stem (k).ext" after
// it, in at most BYTES_DEL_NOMBRE bytes: a stem of long multi-byte
// characters is cut further at a character boundary (and trimmed again at
// its end) only as far as that name needs.
std::string nombre_de_la_serie(const NombreLimpio& nombre, int k);

// The platform's Downloads folder when it exists, else home/Downloads when
// that exists. Error: SIN_CARPETA.
kit::Resultado<std::filesystem::path> carpeta_de_descargas(kit::Aplicacion& app);

// How the bytes reach their name in the folder.
enum class Escritura {
  // An unnamed file in the folder (O_TMPFILE), given its name only once it
  // is written and synced; on a file system without such files, `oculta`.
  sin_nombre,
  // A hidden file of this program's, ".quillora.<pid>-<n>.tmp", linked (or
  // renamed without replacing) to its name once written and synced; where
  // the file system allows neither, `directa`.
  oculta,
  // Straight into the name, created exclusively: a crash mid-write leaves
  // a cut-short file, so this is only the last way out.
  directa,
};

// The base of the hidden files' names (kit::nombre_temporal).
inline constexpr std::string_view BASE_TEMPORAL = "quillora";

// Saves the bytes under the first free name of the series "stem.ext",
// "stem (2).ext" ... "stem (999).ext", never replacing anything there. The
// name appears only when every byte is on disk, so it always holds the
// whole report; a failed save leaves nothing. Gives the bare name.
kit::Resultado<std::string> guardar_en_carpeta(const std::filesystem::path& carpeta,
                                               const NombreLimpio& nombre,
                                               std::span<const uint8_t> contenido,
                                               Escritura escritura = Escritura::sin_nombre);

// What a killed or crashed instance left of its writes: the hidden files
// of saves in `descargas` and the temporary files of the settings writes
// beside each of `archivos` (see kit::quitar_temporales_huerfanos: those of
// a process still running stay). Gives how many went.
size_t quitar_restos(const std::optional<std::filesystem::path>& descargas,
                     const std::vector<std::filesystem::path>& archivos);
// The same at start-up, for this program's folders (Downloads, and beside
// atajos.json and salida.json), on the blocking pool: the folders may be
// slow to read, and the loop never waits for them.
void quitar_restos_al_arrancar(kit::Aplicacion& app);

// Shows the file in the desktop's file manager (the FileManager1 service
// over D-Bus, else the folder through xdg-open), from a thread of its own
// that waits for the child. The children write nothing to our terminal.
// Never blocks and never fails the caller.
void revelar_en_el_gestor_de_archivos(const std::filesystem::path& archivo);
// The body of that thread, with the search path to find the tools in.
void esperar_al_gestor_de_archivos(const std::string& ruta, const std::filesystem::path& archivo);

// "file://" and the path with every byte outside [A-Za-z0-9-._~/] escaped.
std::string uri_de_archivo(const std::filesystem::path& ruta);

}  // namespace quillora::descargas
