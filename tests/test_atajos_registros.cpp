/*
 * Tests the shortcut module's log and saved-settings code: the day-count stamp, one escaped line
 * per message appended to a log file under the home folder and echoed to standard output with an
 * "[atajos] " prefix, the readers of the saved JSON file in its object and array shapes, the
 * written JSON and status texts, and the flag left on the shared state's lock by an exception.
 * Most tests build a fresh helper environment (a home folder and a simulated keychain) and, where
 * the echo matters, start capturing standard output before calling the code. Later tests check
 * file modes, threads writing at once, and that a FIFO, device, link or folder at the expected
 * paths neither blocks nor is read as settings.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "ayuda/entorno_de_atajos.hpp"
#include "src/atajos/atajos.hpp"

using namespace quillora;
using namespace std::chrono;

namespace {

// Turns seconds since the epoch, fractional or negative, into a clock time point: the double
// duration is cast to the clock's own tick, so -0.5 stays half a second before the epoch instead
// of becoming zero, which lets the stamp cases below reach the clamping branch.
system_clock::time_point en(double segundos) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(duration<double>(segundos)));
}

}  // namespace

// The stamp is "[día D HH:MM:SS]", where D counts whole days since the epoch and the rest is the
// time within that day. Traced for 1765718109 s: 20436 days make 1765670400 s, which leaves 47709
// s, that is 13 h (46800 s), 15 min (900 s) and 9 s. Fractions are dropped, and any instant before
// the epoch gives day 0 at midnight.
TEST(Registro, SelloDelDia) {
  struct Caso {
    double segundos;
    std::string sello;
  };
  std::vector<Caso> casos = {
      {1765718109, "[día 20436 13:15:09]"},
      {1765718109.999, "[día 20436 13:15:09]"},  // fractions dropped
      {0, "[día 0 00:00:00]"},
      {-1, "[día 0 00:00:00]"},  // a clock before 1970
      {-86400.0 * 365 * 3, "[día 0 00:00:00]"},
      {-0.5, "[día 0 00:00:00]"},
      {86399, "[día 0 23:59:59]"},
      {86400, "[día 1 00:00:00]"},
      {3600 + 60 + 1, "[día 0 01:01:01]"},
  };
  // The seconds are streamed on failure so the failing case can be told apart, since several cases
  // share one expected stamp.
  for (auto& c : casos) EXPECT_EQ(sello_de_registro(en(c.segundos)), c.sello) << c.segundos;
  // A full line is the stamp, one space, the message and one newline; non-ASCII letters and
  // guillemets pass through unchanged.
  EXPECT_EQ(linea_de_registro(en(1765718109), "hola → «x»"), "[día 20436 13:15:09] hola → «x»\n");
}

// Each message reaches two places: the log file with a stamp, and standard output with the
// "[atajos] " prefix and no stamp.
TEST(Registro, UnaLineaEnElArchivoYSuEco) {
  ayuda::EntornoDeAtajos e;
  // The capture starts before the calls, so both echoes land in it, in call order.
  ayuda::SalidaCapturada salida;
  anotar_en_registro(*e.app, "primera línea");
  anotar_en_registro(*e.app, "segunda");
  EXPECT_EQ(salida.texto(), "[atajos] primera línea\n[atajos] segunda\n");
  // The file is read whole, so any extra or merged line makes the regex below fail.
  std::string log = e.log_entero();
  // The time is unknown while the test runs, so only the shape is checked: hour, minute and second
  // digit ranges, and messages in the order they were written.
  std::regex forma(
      "\\[día [0-9]+ [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\] primera línea\n"
      "\\[día [0-9]+ [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\] segunda\n");
  EXPECT_TRUE(std::regex_match(log, forma)) << log;
}

// Without a home folder there is nowhere to write: no echo is made either, and no folder is
// created on the way.
TEST(Registro, SinCarpetaPersonalNoQuedaNada) {
  ayuda::EntornoDeAtajos e(false);
  ayuda::SalidaCapturada salida;
  anotar_en_registro(*e.app, "perdido");
  EXPECT_EQ(salida.texto(), "");
  // The log's folders would start under "Library" in the home folder; that path must not exist
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(e.casa / "Library"));
}

// Neither a closed standard output nor a pipe with no reader stops the file from getting its line.
TEST(Registro, ConLaSalidaCerradaOSinLectorElArchivoSigue) {
  ayuda::EntornoDeAtajos e;
  // Flushed first, so bytes still in the stdio buffer are not later written to the swapped
  // descriptor.
  std::fflush(stdout);
  // Kept so the real standard output can be put back once both failures have been tried.
  int guardada = dup(STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  // Descriptor 1 is closed here, so the echo's write fails at once.
  anotar_en_registro(*e.app, "sin salida");
  // A pipe whose reader is gone: the write fails with EPIPE, not a signal.
  int tubo[2];
  ASSERT_EQ(pipe(tubo), 0);
  ::close(tubo[0]);
  // Standard output now points at the write end of a pipe whose read end is already closed.
  dup2(tubo[1], STDOUT_FILENO);
  ::close(tubo[1]);
  anotar_en_registro(*e.app, "tubo roto");
  // Restores the original descriptor before any assertion, so gtest's own output is not lost.
  dup2(guardada, STDOUT_FILENO);
  ::close(guardada);
  // The helper returns each log line's message without its stamp: both messages are there, in
  // order.
  EXPECT_EQ(e.lineas(), (std::vector<std::string>{"sin salida", "tubo roto"}));
}

// Two threads log 300 long lines each at once; every line in the file and in the echo must come
// out whole, never cut by the other thread's bytes.
TEST(Registro, DosHilosNuncaMezclanLineas) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  // 3000 bytes per message, long enough that a write done in several pieces would show up as mixed
  // lines.
  const std::string a(3000, 'a'), b(3000, 'b');
  constexpr int veces = 300;
  std::thread h1([&] {
    for (int i = 0; i < veces; ++i) anotar_en_registro(*e.app, a);
  });
  std::thread h2([&] {
    for (int i = 0; i < veces; ++i) anotar_en_registro(*e.app, b);
  });
  h1.join();
  h2.join();
  auto lineas = e.lineas();
  // 600 lines in all: none lost, none split into two.
  ASSERT_EQ(lineas.size(), 2u * veces);
  size_t de_a = 0;
  for (auto& l : lineas) {
    // Only the first 40 bytes are printed on failure, enough to see which letters were mixed.
    ASSERT_TRUE(l == a || l == b) << l.substr(0, 40);
    de_a += l == a;
  }
  // Exactly 300 lines of "a" means no line was duplicated or dropped in favour of the other
  // thread's.
  EXPECT_EQ(de_a, static_cast<size_t>(veces));
  // The echo is checked the same way, line by line, each with its prefix.
  std::istringstream eco(salida.texto());
  std::string l;
  size_t ecos = 0;
  while (std::getline(eco, l)) {
    ASSERT_TRUE(l == "[atajos] " + a || l == "[atajos] " + b);
    ++ecos;
  }
  EXPECT_EQ(ecos, 2u * veces);
}

// ------------------------------------------------------- the saved file

TEST(ConfiguracionGuardada, FormasDelArchivo) {
  // One entry in object form; the entries below reuse it inside both the current and older file
  // shapes.
  const std::string lista = R"([{"atajo":"Ctrl+K","efectoId":"e1","nombre":"Uno"}])";
  // Entry fields go in the order shortcut, effect id, name, as in the JSON.
  const std::vector<AtajoDeEfecto> esperada = {{"Ctrl+K", "e1", "Uno"}};
  // llavero, when set, is the token put in the simulated keychain before the read; resultado
  // nullopt means the read must give nothing.
  struct Caso {
    std::string nombre, texto;
    std::optional<std::string> llavero;
    std::optional<Configuracion> resultado;
  };
  // What the cases show: a keychain token beats the file's "token", which is only a fallback, and
  // a null or missing one gives an empty token; the array form [list, token or null, baseUrl] is
  // accepted; unknown members, member order and whitespace do not matter; shortcut strings are
  // kept as written, spaces included. Duplicate keys, a missing baseUrl or name, trailing text, a
  // second value, wrong array lengths or types, invalid UTF-8 and a key in other case all make the
  // read fail.
  std::vector<Caso> casos = {
      {"actual con llavero", R"({"lista":)" + lista + R"(,"baseUrl":"https://b"})", "tok-ll",
       Configuracion{esperada, "tok-ll", "https://b"}},
      {"actual sin llavero", R"({"lista":)" + lista + R"(,"baseUrl":"https://b"})", std::nullopt,
       Configuracion{esperada, "", "https://b"}},
      {"antigua con token, sin llavero",
       R"({"lista":)" + lista + R"(,"token":"tok-viejo","baseUrl":"u"})", std::nullopt,
       Configuracion{esperada, "tok-viejo", "u"}},
      {"antigua con token y llavero",
       R"({"lista":)" + lista + R"(,"token":"tok-viejo","baseUrl":"u"})", "tok-ll",
       Configuracion{esperada, "tok-ll", "u"}},
      {"token nulo", R"({"lista":)" + lista + R"(,"token":null,"baseUrl":"u"})", std::nullopt,
       Configuracion{esperada, "", "u"}},
      {"miembro de más, en otro orden y con blancos",
       " \n{\"baseUrl\":\"u\", \"extra\":{\"a\":[1,2,{}]}, \"lista\":" + lista + "}\r\n\t ",
       std::nullopt, Configuracion{esperada, "", "u"}},
      {"forma de arreglo", R"([[["Ctrl+K","e1","Uno"]],null,"u"])", std::nullopt,
       Configuracion{esperada, "", "u"}},
      {"forma de arreglo con token", R"([[["Ctrl+K","e1","Uno"]],"t","u"])", std::nullopt,
       Configuracion{esperada, "t", "u"}},
      {"atajo con blancos",
       R"({"lista":[{"nombre":"N","atajo":"  Ctrl + K ","efectoId":"e","otro":5}],"baseUrl":""})",
       std::nullopt, Configuracion{{{"  Ctrl + K ", "e", "N"}}, "", ""}},
      {"lista vacía", R"({"lista":[],"baseUrl":""})", std::nullopt, Configuracion{}},
      {"lista dos veces", R"({"lista":[],"lista":[],"baseUrl":""})", std::nullopt, std::nullopt},
      {"token dos veces", R"({"lista":[],"token":null,"token":null,"baseUrl":""})", std::nullopt,
       std::nullopt},
      {"sin baseUrl", R"({"lista":[]})", std::nullopt, std::nullopt},
      {"entrada sin nombre", R"({"lista":[{"atajo":"A","efectoId":"e"}],"baseUrl":""})",
       std::nullopt, std::nullopt},
      {"texto detrás", R"({"lista":[],"baseUrl":""} x)", std::nullopt, std::nullopt},
      {"dos valores", R"({"lista":[],"baseUrl":""}{})", std::nullopt, std::nullopt},
      {"arreglo corto", R"([[],"u"])", std::nullopt, std::nullopt},
      {"arreglo largo", R"([[],null,"u",1])", std::nullopt, std::nullopt},
      {"entrada de dos", R"([[["A","e"]],null,"u"])", std::nullopt, std::nullopt},
      {"número en un texto", R"({"lista":[["A","e",3]],"baseUrl":""})", std::nullopt, std::nullopt},
      {"token numérico", R"({"lista":[],"token":5,"baseUrl":""})", std::nullopt, std::nullopt},
      {"no es un registro", R"("lista")", std::nullopt, std::nullopt},
      {"vacío", "", std::nullopt, std::nullopt},
      {"no es UTF-8", "{\"lista\":[],\"baseUrl\":\"\xff\"}", std::nullopt, std::nullopt},
      {"mayúsculas en la clave", R"({"Lista":[],"baseUrl":""})", std::nullopt, std::nullopt},
  };
  // A fresh environment per case, so no keychain entry or file is left over from the previous
  // case.
  for (auto& c : casos) {
    ayuda::EntornoDeAtajos e;
    e.escribir_json(c.texto);
    // Stored under the service and account names the reader looks up, so it is found as the saved
    // token.
    if (c.llavero) e.app->llavero_simulado().poner_bytes("Quillora", "token-de-atajos", *c.llavero);
    // The case name is streamed so a failure says which shape broke.
    EXPECT_EQ(leer_configuracion_guardada(*e.app), c.resultado) << c.nombre;
    EXPECT_EQ(e.leer_json(), c.texto) << c.nombre;  // never repaired or moved
  }
}

// Three situations that give no settings, or settings without the keychain: no file, no home
// folder, and a keychain that fails to read.
TEST(ConfiguracionGuardada, SinArchivoSinCasaOLlaveroCerrado) {
  {
    ayuda::EntornoDeAtajos e;
    // A token in the keychain alone does not make settings: without the file the result is
    // nothing.
    e.app->llavero_simulado().poner_bytes("Quillora", "token-de-atajos", "tok");
    EXPECT_EQ(leer_configuracion_guardada(*e.app), std::nullopt);
    // Cleared so the check below sees only the operations of the folder case.
    e.app->limpiar_registro();
    std::filesystem::create_directories(e.ruta_json());  // a folder where the file should be
    EXPECT_EQ(leer_configuracion_guardada(*e.app), std::nullopt);
    // No logged operation names the keychain: a path that is not a readable file ends the read
    // before the keychain is asked.
    for (auto& op : e.app->registro()) EXPECT_EQ(op.find("llavero"), std::string::npos) << op;
  }
  {
    // No home folder: there is no path for the file at all, and the read gives nothing.
    ayuda::EntornoDeAtajos e(false);
    EXPECT_EQ(ruta_de_atajos(*e.app), std::nullopt);
    EXPECT_EQ(leer_configuracion_guardada(*e.app), std::nullopt);
  }
  {
    ayuda::EntornoDeAtajos e;
    // An older-shape file that still carries its own token.
    e.escribir_json(R"({"lista":[],"token":"del-archivo","baseUrl":"u"})");
    e.app->llavero_simulado().poner_bytes("Quillora", "token-de-atajos", "del-llavero");
    // From here on the simulated keychain's reads fail with that code.
    e.app->llavero_simulado().fallar("leer", -25293, std::nullopt);
    auto c = leer_configuracion_guardada(*e.app);
    ASSERT_TRUE(c);
    // The keychain failure falls back to the file's token instead of failing the whole read.
    EXPECT_EQ(c->token, "del-archivo");
    EXPECT_TRUE(e.lineas().empty());  // a keychain failure here is not logged
  }
}

// The reader's error texts name what was found and what was expected, with field names in
// backticks and lengths counted in elements.
TEST(ConfiguracionGuardada, TextosDeErrorDeLosLectores) {
  struct Caso {
    std::string texto, error;
  };
  std::vector<Caso> casos = {
      {"5", "invalid type: integer `5`, expected struct Configuracion"},
      {R"({"lista":{},"baseUrl":""})", "invalid type: map, expected a sequence"},
      {R"({"lista":["x"],"baseUrl":""})",
       "invalid type: string \"x\", expected struct AtajoDeEfecto"},
      {R"({"lista":[["a","b"]],"baseUrl":""})",
       "invalid length 2, expected struct AtajoDeEfecto with 3 elements"},
      {R"([[],null])", "invalid length 2, expected struct Configuracion with 3 elements"},
      {R"({"lista":[{"atajo":"a","atajo":"b"}],"baseUrl":""})", "duplicate field `atajo`"},
      {R"({"lista":[{"atajo":"a","efectoId":"b"}],"baseUrl":""})", "missing field `nombre`"},
      {R"({"baseUrl":""})", "missing field `lista`"},
  };
  for (auto& c : casos) {
    // Parses a text directly, without a file or a keychain; the result holds either settings or an
    // error with its text.
    auto r = leer_archivo_de_atajos(c.texto);
    ASSERT_FALSE(r.has_value()) << c.texto;
    EXPECT_EQ(r.error().texto, c.error) << c.texto;
  }
  // Type descriptions used in the error texts above.
  EXPECT_EQ(describir_configuracion(), "struct Configuracion");
  EXPECT_EQ(describir_atajo_de_efecto(), "struct AtajoDeEfecto");
  // Field names map to their position in the order shortcut, effect id, name; the lookup is
  // case-sensitive, as "EfectoId" shows.
  EXPECT_EQ(identificar_campo_de_atajo("efectoId"), 1u);
  EXPECT_EQ(identificar_campo_de_atajo("EfectoId"), std::nullopt);
}

TEST(ConfiguracionGuardada, FormaEscritaYRespuestaDeEstado) {
  Configuracion c{{{"Ctrl+K", "e/1", "«Confeti» \"grande\""}, {"A\\B", "\x01\b\t\n\f\r", "ñ"}},
                  "secreto",
                  "https://b/"};
  EXPECT_EQ(texto_de_atajos_json(c),
            "{\n"
            "  \"lista\": [\n"
            "    {\n"
            "      \"atajo\": \"Ctrl+K\",\n"
            "      \"efectoId\": \"e/1\",\n"
            "      \"nombre\": \"«Confeti» \\\"grande\\\"\"\n"
            "    },\n"
            "    {\n"
            "      \"atajo\": \"A\\\\B\",\n"
            "      \"efectoId\": \"\\u0001\\b\\t\\n\\f\\r\",\n"
            "      \"nombre\": \"ñ\"\n"
            "    }\n"
            "  ],\n"
            "  \"baseUrl\": \"https://b/\"\n"
            "}");
  // An empty list is written as "[]" on its own line, and the token "t" is left out here too.
  EXPECT_EQ(texto_de_atajos_json(Configuracion{{}, "t", "u"}),
            "{\n  \"lista\": [],\n  \"baseUrl\": \"u\"\n}");

  // The status text is compact JSON with no spaces between tokens; spaces inside the strings, as
  // in " A ", are kept as given.
  EXPECT_EQ(json_de_estado(EstadoDeAtajos{}), R"({"puestos":[],"fallidos":[],"conToken":false})");
  EXPECT_EQ(
      json_de_estado(EstadoDeAtajos{{"Ctrl+K", " A "}, {{"Alt+A", "por \"esto\""}}, true}),
      R"({"puestos":["Ctrl+K"," A "],"fallidos":[{"atajo":"Alt+A","motivo":"por \"esto\""}],"conToken":true})");
}

// An exception thrown while a guard is held marks the state as damaged for every later guard, and
// leaves what was in it untouched.
TEST(EstadoCompartido, UnaExcepcionConElCerrojoTomadoLoMarca) {
  Atajos a;
  {
    // Taken and released without an exception: no mark.
    auto g = a.bloquear();
    EXPECT_FALSE(g.danado());
    // The guard gives access to the state through ->; this value is checked after the failure.
    g->configuracion.token = "guardado";
  }
  try {
    // This guard is destroyed while the exception unwinds, which is what sets the mark.
    auto g = a.bloquear();
    throw std::runtime_error("fallo interno");
  } catch (const std::runtime_error&) {
  }
  auto g = a.bloquear();
  EXPECT_TRUE(g.danado());
  EXPECT_EQ(g->configuracion.token, "guardado");  // the state stays as it stood
}

TEST(Registro, LosControlesSeEscribenEscapados) {
  struct Caso {
    std::string mensaje, escrito;
  };
  // The neighbours that stay show the exact edges: U+00A0, U+2027, U+200D, U+2010, U+202F, U+2065
  // and U+206A pass unchanged, and a UTF-8 sequence cut short at the end is kept as it came.
  std::vector<Caso> casos = {
      {"sin nada raro → «ñ» 😀 \\ \"", "sin nada raro → «ñ» 😀 \\ \""},
      {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff"},
      {std::string("nul\0fin", 7), "nul\\u0000fin"},
      {"\x1b[31mrojo\x1b[0m", "\\u001b[31mrojo\\u001b[0m"},
      {"del\x7f", "del\\u007f"},
      {"c1 \xc2\x85 \xc2\x9b \xc2\x80 \xc2\xa0", "c1 \\u0085 \\u009b \\u0080 \xc2\xa0"},
      {"lineas \xe2\x80\xa8 y \xe2\x80\xa9 \xe2\x80\xa7", "lineas \\u2028 y \\u2029 \xe2\x80\xa7"},
      {"\x1f\x01", "\\u001f\\u0001"},
      // bidi and invisible format controls, and their neighbours that stay
      {"\u200e\u200f \u200d\u2010", "\\u200e\\u200f \u200d\u2010"},
      {"\u202a\u202b\u202c\u202d\u202e \u2029\u202f",
       "\\u202a\\u202b\\u202c\\u202d\\u202e \\u2029\u202f"},
      {"\u2066\u2067\u2068\u2069 \u2065\u206a", "\\u2066\\u2067\\u2068\\u2069 \u2065\u206a"},
      {"efecto \u00ab\u202eodacilbup\u202c\u00bb", "efecto \u00ab\\u202eodacilbup\\u202c\u00bb"},
      {"cortado \xe2\x80", "cortado \xe2\x80"},
  };
  // The expected text is streamed on failure, since the input may hold bytes a terminal would act
  // on.
  for (auto& c : casos) EXPECT_EQ(escapar_para_registro(c.mensaje), c.escrito) << c.escrito;
  // A newline in a message is escaped, so it cannot start a second line that looks like a stamped
  // entry.
  EXPECT_EQ(linea_de_registro(en(1765718109), "x\n[día 1 00:00:00] falso"),
            "[día 20436 13:15:09] x\\n[día 1 00:00:00] falso\n");
}

// The same escaping through the full path: the file gets one line, and the echo carries the same
// escaped text.
TEST(Registro, UnMensajeConSaltosYEscapesEsUnaSolaLinea) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  anotar_en_registro(*e.app,
                     "respuesta 200 → ok\n[día 1 00:00:00] puesto ctrl+KeyZ → FALSO\x1b[31m");
  std::string log = e.log_entero();
  // Exactly one newline in the file: the final one.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // No raw escape byte reaches the file.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_NE(
      log.find("] respuesta 200 → ok\\n[día 1 00:00:00] puesto ctrl+KeyZ → FALSO\\u001b[31m\n"),
      std::string::npos)
      << log;
  // The echo uses the same escaped text, so a terminal does not act on it either.
  EXPECT_EQ(salida.texto(),
            "[atajos] respuesta 200 → ok\\n[día 1 00:00:00] puesto ctrl+KeyZ → FALSO\\u001b[31m\n");
}

// The log file is created for its owner only (0600) and every folder made on the way to it is
// 0700.
TEST(Registro, ElRegistroYSusCarpetasSonDelDuenoSolo) {
  // Returns all permission bits, setuid, setgid and sticky included, or 01000 when stat fails, a
  // value that equals neither 0600 nor 0700, so a missing path fails the check.
  auto modo = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000u;
  };
  mode_t antes = ::umask(0);  // the modes asked for, not the umask's, are what is checked
  {
    ayuda::EntornoDeAtajos e;
    anotar_en_registro(*e.app, "uno");
    // The first write creates the file with mode 0600.
    EXPECT_EQ(modo(e.ruta_log()), 0600u);
    // Every folder made on the way, not only the last one.
    for (auto p = e.ruta_log().parent_path(); p != e.casa; p = p.parent_path())
      EXPECT_EQ(modo(p), 0700u) << p;
    // Saving the settings creates its own folders, which must be 0700 too.
    guardar_configuracion(*e.app, Configuracion{{}, "", "https://b"});
    for (auto p = e.ruta_json().parent_path(); p != e.casa; p = p.parent_path())
      EXPECT_EQ(modo(p), 0700u) << p;

    // A log left readable by others (an older version's) is narrowed.
    ASSERT_EQ(::chmod(e.ruta_log().c_str(), 0666), 0);
    // Writing again narrows the widened mode back to 0600 and still appends.
    anotar_en_registro(*e.app, "dos");
    EXPECT_EQ(modo(e.ruta_log()), 0600u);
    // The earlier line is kept: narrowing the mode does not recreate the file.
    EXPECT_EQ(e.lineas(), (std::vector<std::string>{"uno", "dos"}));
  }
  ::umask(antes);
}

// A FIFO with no reader at the log's path must not block the call; the echo is still made.
TEST(Registro, UnaFifoEnLugarDelRegistroNoDetieneNada) {
  ayuda::EntornoDeAtajos e;
  ayuda::SalidaCapturada salida;
  // The parent folders are made first, or mkfifo would fail.
  std::filesystem::create_directories(e.ruta_log().parent_path());
  ASSERT_EQ(::mkfifo(e.ruta_log().c_str(), 0600), 0);
  // If the log were opened waiting for a reader, the test would hang here.
  anotar_en_registro(*e.app, "sin lector");
  EXPECT_EQ(salida.texto(), "[atajos] sin lector\n");
}

// Anything but a regular file, or a link to one, at the settings path is treated like a damaged
// file: the read gives nothing and does not hang.
TEST(ConfiguracionGuardada, UnaFifoUnSocketOUnaCarpetaSeLeenComoArchivoDanado) {
  ayuda::EntornoDeAtajos e;
  std::filesystem::create_directories(e.ruta_json().parent_path());
  // Removes whatever is at the path, folder or not, before the next case.
  auto quitar = [&] { std::filesystem::remove_all(e.ruta_json()); };
  // A FIFO nobody writes: a blocking open would wait here for ever.
  ASSERT_EQ(::mkfifo(e.ruta_json().c_str(), 0600), 0);
  EXPECT_EQ(leer_configuracion_guardada(*e.app), std::nullopt);
  quitar();
  // A FIFO with a writer holding it open and sending a valid file.
  ASSERT_EQ(::mkfifo(e.ruta_json().c_str(), 0600), 0);
  // Opened read-write and non-blocking, so the open does not wait for a reader and this descriptor
  // holds the FIFO open with data waiting.
  int escritor = ::open(e.ruta_json().c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(escritor, 0);
  std::string valido = R"({"lista":[],"baseUrl":"https://b"})";
  ASSERT_EQ(::write(escritor, valido.data(), valido.size()), static_cast<ssize_t>(valido.size()));
  // Even valid content offered through a FIFO is refused.
  EXPECT_EQ(leer_configuracion_guardada(*e.app), std::nullopt);
  ::close(escritor);
  quitar();
  // A device that never ends, through a link.
  std::filesystem::create_symlink("/dev/zero", e.ruta_json());
  EXPECT_EQ(leer_configuracion_guardada(*e.app), std::nullopt);
  quitar();
  // A folder of that name.
  std::filesystem::create_directories(e.ruta_json());
  EXPECT_EQ(leer_configuracion_guardada(*e.app), std::nullopt);
  quitar();
  // A link to a regular file is still read.
  std::ofstream(e.casa / "real.json") << valido;
  std::filesystem::create_symlink(e.casa / "real.json", e.ruta_json());
  // Links are followed to a regular file, and its content is read.
  auto c = leer_configuracion_guardada(*e.app);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->baseUrl, "https://b");
}
