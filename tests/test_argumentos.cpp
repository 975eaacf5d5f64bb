/*
 * Exercises the readers that take one named key out of an IPC call's payload. leer_texto,
 * leer_booleano, leer_bytes, leer_crudo and leer_con each take a Llamada and a key, and return
 * either the value or an error string. The local helpers build calls with a JSON text payload or a
 * raw bytes payload, and flatten any result to one comparable string. Every failure seen here is
 * wrapped with the key and command name in front of the reason. The cases cover wrong types,
 * missing keys, payloads that are not objects, repeated keys, escape decoding, a long array before
 * the key and a reader supplied by the caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/canal/argumentos.hpp"

namespace {

// Builds a call whose payload is JSON text. The command name defaults to "cmd" and shows up in
// every wrapped error message.
kit::Llamada llamada(std::string json, std::string comando = "cmd") {
  kit::Llamada l;
  l.comando = std::move(comando);
  l.carga = kit::CargaJson{std::move(json)};
  return l;
}

// Same as llamada but with a bytes payload, which no key lookup can see into.
kit::Llamada llamada_de_bytes(std::vector<uint8_t> bytes, std::string comando = "cmd") {
  kit::Llamada l;
  l.comando = std::move(comando);
  l.carga = kit::CargaBytes{std::move(bytes)};
  return l;
}

// On failure this gives the error text; on success it gives the literal "<ok>". An unexpected
// success then shows as a plain string mismatch instead of reading error() from a result that
// holds a value.
template <class T>
std::string error_de(const std::expected<T, std::string>& r) {
  return r ? std::string("<ok>") : r.error();
}

}  // namespace

// The wrapper's exact layout is the key and the command in backticks, then ": ", then the reason
// unchanged with its spaces kept.
TEST(Argumentos, EnvuelveElMotivo) {
  EXPECT_EQ(kit::envolver_error_de_argumento("clave", "guardar_clave", "x y"),
            "invalid args `clave` for command `guardar_clave`: x y");
}

TEST(Argumentos, TablaDeErrores) {
  struct Caso {
    const char* que;
    std::string carga;  // JSON text
    std::string error;
  };
  // A missing key and a payload that is not an object give this same message, so array, null and
  // string payloads all read as if the key were absent.
  const std::string falta_email =
      "invalid args `email` for command `guardar_clave`: command guardar_clave missing required "
      "key email";
  // Only top-level keys count: the last row's "email" sits inside another object and is reported
  // as missing.
  const Caso casos_texto[] = {
      {"missing key", R"({"clave":"x"})", falta_email},
      {"empty object", "{}", falta_email},
      {"array payload", R"(["a@b","x"])", falta_email},
      {"null payload", "null", falta_email},
      {"string payload", R"("email")", falta_email},
      {"number", R"({"email":1})",
       "invalid args `email` for command `guardar_clave`: invalid type: integer `1`, expected a "
       "string"},
      {"null value", R"({"email":null})",
       "invalid args `email` for command `guardar_clave`: invalid type: null, expected a string"},
      {"boolean", R"({"email":true})",
       "invalid args `email` for command `guardar_clave`: invalid type: boolean `true`, expected a "
       "string"},
      {"array", R"({"email":["a"]})",
       "invalid args `email` for command `guardar_clave`: invalid type: sequence, expected a "
       "string"},
      {"object", R"({"email":{"a":1}})",
       "invalid args `email` for command `guardar_clave`: invalid type: map, expected a string"},
      {"nested key only", R"({"x":{"email":"a"}})", falta_email},
  };
  // Each row reads "email" as text for command guardar_clave; the row's label is printed after a
  // failure to show which case broke.
  for (const auto& c : casos_texto)
    EXPECT_EQ(error_de(kit::leer_texto(llamada(c.carga, "guardar_clave"), "email")), c.error)
        << c.que;

  // Booleans accept only true and false. The integer 1, the string "true" and null are each a type
  // error, never converted.
  const Caso casos_booleano[] = {
      {"integer", R"({"fondo":1})",
       "invalid args `fondo` for command `salida_al_fondo`: invalid type: integer `1`, expected a "
       "boolean"},
      {"string", R"({"fondo":"true"})",
       "invalid args `fondo` for command `salida_al_fondo`: invalid type: string \"true\", "
       "expected a boolean"},
      {"null", R"({"fondo":null})",
       "invalid args `fondo` for command `salida_al_fondo`: invalid type: null, expected a "
       "boolean"},
      {"missing", R"({"encima":true})",
       "invalid args `fondo` for command `salida_al_fondo`: command salida_al_fondo missing "
       "required key fondo"},
  };
  for (const auto& c : casos_booleano)
    EXPECT_EQ(error_de(kit::leer_booleano(llamada(c.carga, "salida_al_fondo"), "fondo")), c.error)
        << c.que;

  // Each element must be an integer from 0 to 255. 256 and -1 are an "invalid value", while 1.5
  // and 1e2 are an "invalid type" because a fraction or exponent makes the number floating point;
  // 1e2 is shown as 100.0.
  const std::string p = "invalid args `contenido` for command `guardar_en_descargas`: ";
  const Caso casos_bytes[] = {
      {"256", R"({"nombre":"a.csv","contenido":[1,256]})",
       p + "invalid value: integer `256`, expected u8"},
      {"-1", R"({"contenido":[-1]})", p + "invalid value: integer `-1`, expected u8"},
      {"1.5", R"({"contenido":[0,1.5]})", p + "invalid type: floating point `1.5`, expected u8"},
      {"1e2", R"({"contenido":[1e2]})", p + "invalid type: floating point `100.0`, expected u8"},
      {"string element", R"({"contenido":["x"]})", p + "invalid type: string \"x\", expected u8"},
      {"nested array", R"({"contenido":[[1]]})", p + "invalid type: sequence, expected u8"},
      {"string", R"({"contenido":"abc"})", p + "invalid type: string \"abc\", expected a sequence"},
      {"object", R"({"contenido":{}})", p + "invalid type: map, expected a sequence"},
      {"missing", R"({"nombre":"a"})",
       p + "command guardar_en_descargas missing required key contenido"},
  };
  // The first row also carries "nombre", which does not affect reading "contenido".
  for (const auto& c : casos_bytes)
    EXPECT_EQ(error_de(kit::leer_bytes(llamada(c.carga, "guardar_en_descargas"), "contenido")),
              c.error)
        << c.que;
}

// A bytes payload has no keys. All four readers fail with the same message, naming the key and the
// command.
TEST(Argumentos, BytesPayloadHasNoKeys) {
  auto l = llamada_de_bytes({'{', '}'}, "guardar_en_descargas");
  const std::string motivo =
      "command guardar_en_descargas expected a value for key nombre but the IPC call used a bytes "
      "payload";
  const std::string esperado =
      "invalid args `nombre` for command `guardar_en_descargas`: " + motivo;
  EXPECT_EQ(error_de(kit::leer_texto(l, "nombre")), esperado);
  EXPECT_EQ(error_de(kit::leer_booleano(l, "nombre")), esperado);
  EXPECT_EQ(error_de(kit::leer_bytes(l, "nombre")), esperado);
  EXPECT_EQ(error_de(kit::leer_crudo(l, "nombre")), esperado);
}

// Values come back as written: surrounding spaces stay, an empty string is a value and not a
// missing key, and escapes are decoded. leer_crudo returns the value's raw JSON text with its
// inner spacing, so a string comes back with its quotes. The "email" nested under "extra" does not
// shadow the top-level one.
TEST(Argumentos, ReadsValuesUnchangedAndIgnoresOtherKeys) {
  auto l = llamada(
      R"( {"extra": {"email": 5, "x": [1, {"y": null}]}, "email" : "  a@b.c  ", "vacio": "",
          "fondo": false, "esc": "\u00e9\n\"", "contenido": [ 0, 255 , 7 ], "crudo": [ 1, {"k": "v"} ] } )");
  EXPECT_EQ(*kit::leer_texto(l, "email"), "  a@b.c  ");
  EXPECT_EQ(*kit::leer_texto(l, "vacio"), "");
  EXPECT_EQ(*kit::leer_texto(l, "esc"), "é\n\"");
  EXPECT_EQ(*kit::leer_booleano(l, "fondo"), false);
  EXPECT_EQ(*kit::leer_bytes(l, "contenido"), (std::vector<uint8_t>{0, 255, 7}));
  EXPECT_EQ(*kit::leer_crudo(l, "crudo"), R"([ 1, {"k": "v"} ])");
  EXPECT_EQ(*kit::leer_crudo(l, "vacio"), R"("")");
  EXPECT_EQ(*kit::leer_texto(llamada(R"({"nom\u0062re":"x"})", "c"), "nombre"),
            "x");  // keys are decoded
  // An empty array gives an empty vector, not an error.
  EXPECT_EQ(*kit::leer_bytes(llamada(R"({"contenido":[]})", "c"), "contenido"),
            std::vector<uint8_t>{});
}

// With a repeated key only the last occurrence decides the result. An invalid earlier value (1, or
// [256]) is ignored when a later one is valid, and a valid earlier value cannot rescue an invalid
// last one.
TEST(Argumentos, ElUltimoDeUnaClaveRepetidaGana) {
  EXPECT_EQ(*kit::leer_texto(llamada(R"({"k":"a","k":"b"})", "c"), "k"), "b");
  EXPECT_EQ(error_de(kit::leer_texto(llamada(R"({"k":"a","k":1})", "c"), "k")),
            "invalid args `k` for command `c`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(*kit::leer_texto(llamada(R"({"k":1,"k":"b"})", "c"), "k"), "b");
  EXPECT_EQ(*kit::leer_bytes(llamada(R"({"b":[1],"b":[2,3]})", "c"), "b"),
            (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(*kit::leer_bytes(llamada(R"({"b":[256],"x":0,"b":[4]})", "c"), "b"),
            (std::vector<uint8_t>{4}));
  EXPECT_EQ(error_de(kit::leer_bytes(llamada(R"({"b":[4],"b":[-1]})", "c"), "b")),
            "invalid args `b` for command `c`: invalid value: integer `-1`, expected u8");
}

// 200000 elements stand before the second key, so the lookup must get past a long array. The array
// is also read back in full; element i is written as i % 256 so it stays a valid byte.
TEST(Argumentos, FindsAKeyAfterALargeArray) {
  std::string carga = R"({"contenido":[)";
  std::vector<uint8_t> esperado;
  for (int i = 0; i < 200000; ++i) {
    if (i) carga += ',';
    carga += std::to_string(i % 256);
    esperado.push_back(static_cast<uint8_t>(i % 256));
  }
  carga += R"(],"nombre":"informe.csv"})";
  auto l = llamada(carga, "guardar_en_descargas");
  EXPECT_EQ(*kit::leer_texto(l, "nombre"), "informe.csv");
  EXPECT_EQ(*kit::leer_bytes(l, "contenido"), esperado);
}

// leer_con hands the value under the key to a function that drives the json::Lector itself. Here
// the function opens an array, asks hay_otro_elemento before each read and joins the strings. Its
// error texts come back wrapped like the built-in readers' errors.
TEST(Argumentos, ReadsARecordWithTheCallersReader) {
  auto leer_par = [](kit::json::Lector& l) -> std::expected<std::string, std::string> {
    // Each Lector step returns an expected; the lambda stops at the first error and passes its
    // texto on.
    if (auto r = l.abrir_arreglo(); !r) return std::unexpected(r.error().texto);
    std::string s;
    for (;;) {
      auto hay = l.hay_otro_elemento();
      if (!hay) return std::unexpected(hay.error().texto);
      // false means the array has closed, so the joined text is the result.
      if (!*hay) return s;
      auto t = l.leer_cadena();
      if (!t) return std::unexpected(t.error().texto);
      s += *t;
    }
  };
  std::function<std::expected<std::string, std::string>(kit::json::Lector&)> lector = leer_par;
  EXPECT_EQ(*kit::leer_con(llamada(R"({"lista":["a","b"]})", "c"), "lista", lector), "ab");
  EXPECT_EQ(error_de(kit::leer_con(llamada(R"({"lista":["a",2]})", "c"), "lista", lector)),
            "invalid args `lista` for command `c`: invalid type: integer `2`, expected a string");
  // An array payload has no keys, so the usual missing-key message comes back.
  EXPECT_EQ(error_de(kit::leer_con(llamada(R"([])", "c"), "lista", lector)),
            "invalid args `lista` for command `c`: command c missing required key lista");
}
