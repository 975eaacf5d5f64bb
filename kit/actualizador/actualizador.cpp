/*
 * Checks for, fetches and installs updates of the running program. `comprobar` walks the
 * configured endpoints over https with libcurl and reads the first usable answer as a release
 * record: a semantic version, an https package address and a minisign signature. `descargar`
 * fetches the package with a size cap and progress reports, then checks its signature against the
 * configured public key. `instalar` checks the signature again and the ELF header, then swaps the
 * program file through a temporary file and a rename. All transfers read one shared network
 * override, guarded by a mutex and set with `fijar_red_del_actualizador`.
 */
#include "kit/actualizador/actualizador.hpp"

#include <curl/curl.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "kit/actualizador/minisign.hpp"
#include "kit/base/archivos.hpp"
#include "kit/base/formato.hpp"
#include "kit/base/hex.hpp"
#include "kit/base/json.hpp"
#include "kit/base/openssl.hpp"
#include "kit/nucleo/programa.hpp"

namespace kit::actualizador {

namespace {

// Guards `red_fijada`; it is written by `fijar_red_del_actualizador` and read by every transfer.
std::mutex m_red;
RedDelActualizador red_fijada;  // empty in the program

// Returns a copy taken under the lock, so a concurrent `fijar_red_del_actualizador` cannot change
// the settings while a transfer uses them.
RedDelActualizador red_del_actualizador() {
  std::lock_guard l(m_red);
  return red_fijada;
}

// The length of a placeholder spelt `nombre` at `texto` (braces plain or as
// %7B / %7D), 0 when there is none.
size_t marca_en(std::string_view texto, std::string_view nombre) {
  // `i` is the cursor shared with `llave`; it moves over both braces and the name, so on success
  // it is the placeholder's whole length. For example, "%7B%7Btarget}}" gives 3+3+6+1+1 = 14.
  size_t i = 0;
  auto llave = [&](char c) -> bool {
    if (i < texto.size() && texto[i] == c) {
      ++i;
      return true;
    }
    // The `i + 2` bound ensures both hex digits exist. Hex 7B is '{' and 7D is '}'. Each brace is
    // judged on its own, so mixed spellings such as "{%7B" also match.
    if (i + 2 < texto.size() && texto[i] == '%' && valor_hex(texto[i + 1]) == 7 &&
        valor_hex(texto[i + 2]) == (c == '{' ? 11 : 13)) {
      i += 3;
      return true;
    }
    return false;
  };
  if (!llave('{') || !llave('{')) return 0;
  // `substr` clamps at the end of the text, so a name cut short simply fails to match.
  if (texto.substr(i, nombre.size()) != nombre) return 0;
  i += nombre.size();
  if (!llave('}') || !llave('}')) return 0;
  return i;
}

// Only ASCII digits count; an empty text is not numeric.
bool es_numerico(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Allows the semantic-version identifier characters only. An empty identifier is rejected, so
// "1.0.0-" and "1.0.0-a..b" fail.
bool identificador_valido(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Always yields at least one piece. An empty text gives one empty piece, and adjacent separators
// give empty pieces: "a..b" gives "a", "", "b".
std::vector<std::string_view> partir(std::string_view s, char sep) {
  std::vector<std::string_view> r;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    r.push_back(s.substr(i, j == std::string_view::npos ? s.npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return r;
}

// The leading-zero test runs before conversion, and "0" alone passes. `from_chars` reports an
// error for values above the largest uint64_t, such as a 21-digit number.
Resultado<uint64_t> numero_de_version(std::string_view s) {
  if (!es_numerico(s)) return std::unexpected(formatear("`{}` is not a number", s));
  if (s.size() > 1 && s[0] == '0') return std::unexpected(formatear("`{}` has a leading zero", s));
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{}) return std::unexpected(formatear("`{}` is too large", s));
  return v;
}

// Orders pre-release tags and returns -1, 0 or 1. An empty tag means a plain release and ranks
// above any tag, so "alpha" against "" gives -1. A numeric identifier ranks below an alphanumeric
// one. Other identifiers compare byte by byte. When one list is a prefix of the other, the shorter
// ranks lower: "alpha" < "alpha.1".
int comparar_previas(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto pa = partir(a, '.'), pb = partir(b, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = es_numerico(pa[i]), nb = es_numerico(pb[i]);
    if (na && nb) {
      // No leading zeros: the longer number is the larger one.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      // Equal-length digit strings compare lexically in the same order as their numeric values.
      if (int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

// --------------------------------------------------------------- transport

struct Descarga {
  // The HTTP status; `traer` fills it only after a transfer that succeeded.
  long estado = 0;
  std::string cuerpo;
};

// Passed to libcurl as the write callback's user data. `cuerpo` points into the `Descarga` being
// filled, and `curl` lets the callback ask for the announced length.
struct Recepcion {
  std::string* cuerpo = nullptr;
  CURL* curl = nullptr;
  uint64_t limite = 0;
  bool excedido = false;
  const AlProgresar* progreso = nullptr;
};

// The limit is checked before appending, so the body never grows past `limite`. Returning 0
// instead of `n` makes libcurl abort with a write error, and `excedido` lets `traer` report the
// real cause.
size_t al_recibir(char* datos, size_t tamano, size_t cuantos, void* p) {
  auto& r = *static_cast<Recepcion*>(p);
  size_t n = tamano * cuantos;
  if (r.cuerpo->size() + n > r.limite) {
    r.excedido = true;
    return 0;  // stops the transfer
  }
  r.cuerpo->append(datos, n);
  if (r.progreso && *r.progreso) {
    Progreso pr;
    pr.recibidos = r.cuerpo->size();
    curl_off_t total = -1;
    // `total` stays unset when the server announced no length, which libcurl reports as -1.
    if (curl_easy_getinfo(r.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK &&
        total >= 0)
      pr.total = static_cast<uint64_t>(total);
    (*r.progreso)(pr);
  }
  return n;
}

// `call_once` runs the OpenSSL preparation and then libcurl's global setup exactly once per
// process, even when several threads start transfers.
void iniciar_curl() {
  static std::once_flag una_vez;
  std::call_once(una_vez, [] {
    preparar_openssl();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// For example "quillora/1.2.3 (linux; x86_64)".
std::string agente_de_usuario(std::string_view version) {
#if defined(__x86_64__)
  constexpr std::string_view MAQUINA = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view MAQUINA = "aarch64";
#else
  constexpr std::string_view MAQUINA = "unknown";
#endif
  return formatear("quillora/{} (linux; {})", version, MAQUINA);
}

// One GET over https, the whole body kept in memory up to `limite` bytes.
// Error: a one-line description.
Resultado<Descarga> traer(const std::string& url, std::string_view version, bool json,
                          uint64_t limite, const AlProgresar* progreso) {
  iniciar_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("the HTTP client could not be set up"));
  CURL* c = curl.get();
  Descarga d;
  Recepcion r{&d.cuerpo, c, limite, false, progreso};
  // The error buffer, the headers and `agente` must outlive `curl_easy_perform`, because libcurl
  // keeps pointers to them.
  char error[CURL_ERROR_SIZE] = {};
  std::string agente = agente_de_usuario(version);
  curl_slist* cabeceras = nullptr;
  cabeceras = curl_slist_append(
      cabeceras, json ? "Accept: application/json" : "Accept: application/octet-stream");
  // These guards free both header lists on every return path. `guarda_r` starts empty and takes
  // the resolve list once it is built.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guarda(cabeceras,
                                                                     curl_slist_free_all);
  curl_slist* resoluciones = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guarda_r(nullptr,
                                                                       curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Both the first request and every redirect are limited to https, so a redirect to plain http
  // fails the transfer.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends; a slow but moving one goes on.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agente.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, cabeceras);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, al_recibir);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // The system's trust store is libcurl's default; only a test's network
  // replaces it.
  auto red = red_del_actualizador();
  // `autoridad` stays alive until the function returns. This is required because
  // `CURL_BLOB_NOCOPY` makes libcurl use this memory in place.
  std::string autoridad = std::move(red.autoridad_pem);
  for (const auto& x : red.resoluciones) resoluciones = curl_slist_append(resoluciones, x.c_str());
  guarda_r.reset(resoluciones);
  if (!autoridad.empty()) {
    curl_blob blob{autoridad.data(), autoridad.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    // Clearing the CA path leaves the given PEM as the only trust source.
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  // Each entry is in libcurl's "host:port:address" resolve form, and is used instead of DNS for
  // that host and port.
  if (resoluciones) curl_easy_setopt(c, CURLOPT_RESOLVE, resoluciones);

  CURLcode rc = curl_easy_perform(c);
  // Checked first: after the aborted write, `curl_easy_perform` returns a write error that would
  // otherwise hide the size limit.
  if (r.excedido) {
    return std::unexpected(formatear("the answer is larger than {} bytes", limite));
  }
  if (rc != CURLE_OK) {
    std::string motivo = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    // A body shorter than its Content-Length is reported with both counts; an unknown total is
    // shown as 0.
    if (rc == CURLE_PARTIAL_FILE) {
      curl_off_t total = -1;
      curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      return std::unexpected(formatear("the transfer was cut short after {} of {} bytes",
                                       d.cuerpo.size(), total < 0 ? 0 : total));
    }
    return std::unexpected(motivo);
  }
  // The status is read only after a transfer that succeeded; callers decide what a non-200 status
  // means.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &d.estado);
  return d;
}

// Whether the text is an absolute https URL (scheme compared without case).
bool es_https(std::string_view url) {
  auto dp = url.find(':');
  if (dp == std::string_view::npos) return false;
  std::string esquema(url.substr(0, dp));
  for (auto& ch : esquema)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return esquema == "https" && url.substr(dp + 1).starts_with("//");
}

// `mirar` only peeks. On a wrong type, `describir_siguiente` names what was actually found for the
// error message.
Resultado<std::string> leer_texto_json(json::Lector& l, std::string_view clave) {
  if (l.mirar() != json::Tipo::cadena) {
    auto d = l.describir_siguiente();
    if (!d) return std::unexpected(d.error().texto);
    return std::unexpected(formatear("`{}`: invalid type: {}, expected a string", clave, *d));
  }
  auto s = l.leer_cadena();
  if (!s) return std::unexpected(s.error().texto);
  return *s;
}

std::string error_de_sistema(std::string_view que, int codigo) {
  return formatear("{}: {}", que, std::strerror(codigo));
}

}  // namespace

// Every transfer started after this call uses these settings.
void fijar_red_del_actualizador(RedDelActualizador red) {
  std::lock_guard l(m_red);
  red_fijada = std::move(red);
}

// ---------------------------------------------------------------- endpoint

std::string formar_direccion(std::string_view plantilla, std::string_view obj, std::string_view arq,
                             std::string_view version) {
  // The placeholder names, each matched in both brace spellings by `marca_en`.
  const std::pair<std::string_view, std::string_view> marcas[] = {
      {"target", obj}, {"arch", arq}, {"current_version", version}};
  std::string r;
  r.reserve(plantilla.size());
  for (size_t i = 0; i < plantilla.size();) {
    bool hecho = false;
    if (plantilla[i] == '{' || plantilla[i] == '%') {
      for (const auto& [nombre, valor] : marcas) {
        if (size_t n = marca_en(plantilla.substr(i), nombre); n > 0) {
          r.append(valor);
          i += n;
          hecho = true;
          break;
        }
      }
    }
    if (!hecho) r.push_back(plantilla[i++]);
  }
  return r;
}

// ---------------------------------------------------------------- versions

Resultado<VersionSemantica> leer_version(std::string_view texto) {
  // The build part is cut at the first '+' before the pre-release is cut at the first '-'. So
  // "1.0.0-rc.1+b-2" gives pre-release "rc.1" and build "b-2". Build identifiers may keep leading
  // zeros, but numeric pre-release identifiers may not.
  VersionSemantica v;
  std::string_view resto = texto;
  if (auto mas = resto.find('+'); mas != std::string_view::npos) {
    v.compilacion = std::string(resto.substr(mas + 1));
    resto = resto.substr(0, mas);
    for (auto id : partir(v.compilacion, '.'))
      if (!identificador_valido(id))
        return std::unexpected(formatear("`{}` is not a semantic version: bad build part", texto));
  }
  if (auto guion = resto.find('-'); guion != std::string_view::npos) {
    v.previa = std::string(resto.substr(guion + 1));
    resto = resto.substr(0, guion);
    for (auto id : partir(v.previa, '.')) {
      if (!identificador_valido(id) || (es_numerico(id) && id.size() > 1 && id[0] == '0'))
        return std::unexpected(
            formatear("`{}` is not a semantic version: bad pre-release part", texto));
    }
  }
  auto nucleo = partir(resto, '.');
  if (nucleo.size() != 3)
    return std::unexpected(
        formatear("`{}` is not a semantic version: expected major.minor.patch", texto));
  uint64_t* destino[] = {&v.mayor, &v.menor, &v.parche};
  for (size_t i = 0; i < 3; ++i) {
    auto n = numero_de_version(nucleo[i]);
    if (!n)
      return std::unexpected(formatear("`{}` is not a semantic version: {}", texto, n.error()));
    *destino[i] = *n;
  }
  return v;
}

// Build metadata plays no part in ordering, so "1.0.0+a" and "1.0.0+b" compare equal.
int comparar(const VersionSemantica& a, const VersionSemantica& b) {
  if (a.mayor != b.mayor) return a.mayor < b.mayor ? -1 : 1;
  if (a.menor != b.menor) return a.menor < b.menor ? -1 : 1;
  if (a.parche != b.parche) return a.parche < b.parche ? -1 : 1;
  return comparar_previas(a.previa, b.previa);
}

// Writes the parts in the same layout `leer_version` reads, so a version read here is written back
// in the same form.
std::string escribir_version(const VersionSemantica& v) {
  std::string s = formatear("{}.{}.{}", v.mayor, v.menor, v.parche);
  if (!v.previa.empty()) s += "-" + v.previa;
  if (!v.compilacion.empty()) s += "+" + v.compilacion;
  return s;
}

// ---------------------------------------------------------- release record

Resultado<Lanzamiento> leer_lanzamiento(std::string_view texto) {
  // The release record reader, strict on the fields it knows and lenient on the rest.
  json::Lector l(texto);
  // Anything but an object: "invalid type: {found}, expected a map".
  if (auto r = l.abrir_objeto(); !r) return std::unexpected(r.error().texto);
  Lanzamiento lz;
  std::vector<std::string> vistas;
  for (;;) {
    auto clave = l.siguiente_clave();
    if (!clave) return std::unexpected(clave.error().texto);
    if (!*clave) break;
    const std::string& k = **clave;
    bool conocida =
        k == "version" || k == "notes" || k == "pub_date" || k == "url" || k == "signature";
    // Unknown keys are skipped, not refused, and are not checked for duplicates.
    if (!conocida) {
      if (auto s = l.saltar_valor(); !s) return std::unexpected(s.error().texto);
      continue;
    }
    for (const auto& v : vistas)
      if (v == k) return std::unexpected(formatear("duplicate field `{}`", k));
    vistas.push_back(k);
    // Only `notes` and `pub_date` may be null. A null leaves the field empty but still counts as
    // seen, so a second occurrence is a duplicate.
    if ((k == "notes" || k == "pub_date") && l.mirar() == json::Tipo::nulo) {
      (void)l.leer_nulo();
      continue;
    }
    auto s = leer_texto_json(l, k);
    if (!s) return pasar_error(s);
    if (k == "version")
      lz.version = std::move(*s);
    else if (k == "notes")
      lz.notas = std::move(*s);
    else if (k == "pub_date")
      lz.fecha = std::move(*s);
    else if (k == "url")
      lz.url = std::move(*s);
    else
      lz.firma = std::move(*s);
  }
  // Refuses anything after the closing brace of the object.
  if (auto r = l.terminar(); !r) return std::unexpected(r.error().texto);
  for (std::string_view k : {"version", "url", "signature"}) {
    bool esta = false;
    for (const auto& v : vistas) esta = esta || v == k;
    if (!esta) return std::unexpected(formatear("missing field `{}`", k));
  }
  // One leading 'v' is dropped and the version is stored without it: "v1.2.3" becomes "1.2.3".
  if (lz.version.starts_with('v')) lz.version.erase(0, 1);
  if (auto v = leer_version(lz.version); !v) return pasar_error(v);
  if (!es_https(lz.url))
    return std::unexpected(formatear("the package address `{}` is not https", lz.url));
  // The signature may come as the file's text or as that text in base64.
  if (!lz.firma.starts_with("untrusted comment:")) {
    // The decoded text must itself read as a signature file, checked just below.
    auto claro = minisign::base64_decodificar(lz.firma);
    if (!claro)
      return std::unexpected(std::string("`signature` is neither a signature file nor base64"));
    lz.firma = std::move(*claro);
  }
  if (auto f = minisign::leer_firma(lz.firma); !f)
    return std::unexpected(formatear("`signature`: {}", f.error()));
  // `registro` keeps a compact rewrite of the whole answer. When the tree refuses the text, for
  // example because a number is out of range, it is left unset.
  auto arbol = json::analizar(texto);
  if (arbol) lz.registro = json::escribir(*arbol);
  return lz;
}

// ------------------------------------------------------------- the package

Resultado<void> verificar_paquete(std::string_view clave_base64, std::string_view firma_texto,
                                  std::string_view paquete) {
  auto clave = minisign::leer_clave_publica_base64(clave_base64);
  if (!clave)
    return std::unexpected(formatear("the updater's public key is unusable: {}", clave.error()));
  auto firma = minisign::leer_firma(firma_texto);
  if (!firma) return pasar_error(firma);
  return minisign::verificar(*clave, *firma, paquete);
}

// Accepts only a 64-bit little-endian ELF header of an executable or shared object for this
// build's machine. On another architecture the expected machine is `EM_NONE`, which refuses every
// real executable. `memcpy` avoids reading a misaligned header in place.
Resultado<void> comprobar_ejecutable(std::string_view p) {
#if defined(__x86_64__)
  constexpr uint16_t MAQUINA = EM_X86_64;
#elif defined(__aarch64__)
  constexpr uint16_t MAQUINA = EM_AARCH64;
#else
  constexpr uint16_t MAQUINA = EM_NONE;
#endif
  if (p.size() < sizeof(Elf64_Ehdr) || p.substr(0, 4) != std::string_view(ELFMAG, SELFMAG))
    return std::unexpected(std::string("the package is not an executable of this system"));
  Elf64_Ehdr h;
  std::memcpy(&h, p.data(), sizeof h);
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB ||
      (h.e_type != ET_EXEC && h.e_type != ET_DYN) || h.e_machine != MAQUINA)
    return std::unexpected(std::string("the package is an executable for another machine"));
  return {};
}

Resultado<void> reemplazar_programa(const std::filesystem::path& programa,
                                    std::string_view paquete) {
  namespace fs = std::filesystem;
  if (programa.empty() || !programa.has_filename())
    return std::unexpected(std::string("the install location is not known"));
  fs::path carpeta = programa.parent_path();
  if (carpeta.empty()) carpeta = ".";
  mode_t modo = 0755;
  struct stat st {};
  // An existing target keeps its permission bits, including the special ones. A missing target
  // gets 0755; a target that is not a regular file is refused.
  if (::stat(programa.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return std::unexpected(formatear("{} is not a file", programa.string()));
    modo = st.st_mode & 07777;
  }
  // The temporary file sits in the same folder, so the later rename stays on one file system and
  // replaces the program in one step. For "/opt/q/quillora" it is "/opt/q/.quillora.nuevo-XXXXXX".
  std::string plantilla =
      (carpeta / ("." + programa.filename().string() + ".nuevo-XXXXXX")).string();
  int fd = ::mkstemp(plantilla.data());
  if (fd < 0)
    return std::unexpected(
        error_de_sistema(formatear("cannot write in {}", carpeta.string()), errno));
  // `errno` is saved first, because `close` and `unlink` may change it. The file is closed only if
  // it is still open, and the temporary file is always removed.
  auto fallar = [&](std::string que) -> Resultado<void> {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(plantilla.c_str());
    return std::unexpected(error_de_sistema(que, e));
  };
  if (!escribir_todo(fd, paquete)) return fallar("cannot write the new program");
  if (::fchmod(fd, modo) != 0) return fallar("cannot set the new program's permissions");
  if (::fsync(fd) != 0) return fallar("cannot flush the new program");
  // `fd` is cleared before `fallar`, so a descriptor that failed to close is not closed twice.
  if (::close(fd) != 0) {
    fd = -1;
    return fallar("cannot close the new program");
  }
  fd = -1;
  // When the rename fails, the old program is left untouched and `fallar` removes the temporary
  // file.
  if (::rename(plantilla.c_str(), programa.c_str()) != 0)
    return fallar(formatear("cannot replace {}", programa.string()));
  // The rename itself reaches the disk with the folder.
  if (int dir = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// ------------------------------------------------------------- the updater

Actualizador::Actualizador(AjustesDelActualizador ajustes, std::string version_actual,
                           std::filesystem::path programa)
    : ajustes_(std::move(ajustes)),
      version_actual_(std::move(version_actual)),
      programa_(std::move(programa)) {}

// The running version must read as a semantic version. Endpoints are tried in order, and a
// transport failure, an unexpected status or a record that fails to read moves on to the next. A
// 204, or a release that is not newer, means no update. The last error is returned only when every
// endpoint fails. An address that is not https ends the whole check at once. Answers are capped at
// 4 MiB.
Resultado<std::optional<Lanzamiento>> Actualizador::comprobar() const {
  auto actual = leer_version(version_actual_);
  if (!actual)
    return std::unexpected(formatear("the running version is unusable: {}", actual.error()));
  if (ajustes_.puntos_de_consulta.empty())
    return std::unexpected(std::string("the updater has no endpoint"));
  std::string ultimo_error;
  for (const auto& plantilla : ajustes_.puntos_de_consulta) {
    std::string url = formar_direccion(plantilla, OBJETIVO, ARQUITECTURA, version_actual_);
    if (!es_https(url)) return std::unexpected(std::string(TEXTO_DE_PROTOCOLO_INSEGURO));
    auto d = traer(url, version_actual_, true, 4 * 1024 * 1024, nullptr);
    if (!d) {
      ultimo_error = formatear("the update check at {} failed: {}", url, d.error());
      continue;
    }
    if (d->estado == 204) return std::optional<Lanzamiento>{};
    if (d->estado != 200) {
      ultimo_error =
          formatear("the update check at {} failed: the server answered {}", url, d->estado);
      continue;
    }
    auto lz = leer_lanzamiento(d->cuerpo);
    if (!lz) {
      ultimo_error =
          formatear("the update server's answer at {} is not a release: {}", url, lz.error());
      continue;
    }
    auto nueva = leer_version(lz->version);
    // `leer_lanzamiento` already accepted this version, so `nueva` holds a value here.
    if (comparar(*nueva, *actual) <= 0) return std::optional<Lanzamiento>{};
    return std::optional<Lanzamiento>(std::move(*lz));
  }
  return std::unexpected(ultimo_error);
}

// The body is returned only after its signature checks against the configured key.
Resultado<std::string> Actualizador::descargar(const Lanzamiento& lz, AlProgresar progreso) const {
  if (!es_https(lz.url))
    return std::unexpected(formatear("the package address `{}` is not https", lz.url));
  auto d = traer(lz.url, version_actual_, false, TAMANO_MAXIMO_DEL_PAQUETE, &progreso);
  if (!d) return std::unexpected(formatear("the update could not be downloaded: {}", d.error()));
  if (d->estado != 200)
    return std::unexpected(
        formatear("the update could not be downloaded: the server answered {}", d->estado));
  if (auto v = verificar_paquete(ajustes_.clave_publica, lz.firma, d->cuerpo); !v)
    return std::unexpected(formatear("the update's signature does not verify: {}", v.error()));
  return std::move(d->cuerpo);
}

// The signature is checked again here, because `paquete` may not come from `descargar`. The ELF
// check runs before anything on disk changes.
Resultado<void> Actualizador::instalar(const Lanzamiento& lz, std::string_view paquete) const {
  if (auto v = verificar_paquete(ajustes_.clave_publica, lz.firma, paquete); !v)
    return std::unexpected(formatear("the update's signature does not verify: {}", v.error()));
  if (auto e = comprobar_ejecutable(paquete); !e)
    return std::unexpected(formatear("the update cannot be installed: {}", e.error()));
  if (auto r = reemplazar_programa(programa_, paquete); !r)
    return std::unexpected(formatear("the update could not be installed: {}", r.error()));
  return {};
}

// Runs `descargar` and then `instalar`, so the package's signature is checked twice.
Resultado<void> Actualizador::descargar_e_instalar(const Lanzamiento& lz,
                                                   AlProgresar progreso) const {
  auto paquete = descargar(lz, std::move(progreso));
  if (!paquete) return pasar_error(paquete);
  return instalar(lz, *paquete);
}

}  // namespace kit::actualizador
