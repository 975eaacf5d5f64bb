#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kit/base/json.hpp"

namespace json = kit::json;

namespace {

std::string error_de_validar(std::string_view texto) {
  auto r = json::validar(texto);
  return r ? std::string("ok") : r.error().texto;
}

std::string leer_cadena(std::string_view texto, std::string* error = nullptr) {
  json::Lector l(texto);
  auto s = l.leer_cadena();
  if (!s) {
    if (error) *error = s.error().texto;
    return "<error>";
  }
  return *s;
}

}  // namespace

TEST(Validar, AceptaYRechazaSegunLaGramatica) {
  struct Caso {
    std::string texto;
    std::string esperado;
  };
  const Caso casos[] = {
      {" {\"a\": [1, -2.5e+3, true, false, null, \"x\"], \"b\": {}} \r\n\t", "ok"},
      {"0", "ok"},
      {"-0", "ok"},
      {"1e400", "ok"},  // well-formed, even if no double holds it
      {"[0,1,22,333,4444,-5,6.5e1,0]", "ok"},
      {"[1,22,333,01]", "invalid number"},
      {"[1,2,-]", "invalid number"},
      {"[1,2,", "EOF while parsing a value"},
      {"[1,2,3", "EOF while parsing a list"},
      {"[1,2,3}", "expected `,` or `]`"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"1 2", "trailing characters"},
      {"{} x", "trailing characters"},
      {"\"a\"\"b\"", "trailing characters"},
      {"01", "invalid number"},
      {"-01", "invalid number"},
      {"-", "invalid number"},
      {"1.", "invalid number"},
      {"1.e5", "invalid number"},
      {"1e", "invalid number"},
      {"1e+", "invalid number"},
      {".5", "expected value"},
      {"+1", "expected value"},
      {"tru", "invalid literal"},
      {"nul", "invalid literal"},
      {"True", "expected value"},
      {"[1,]", "expected value"},
      {"[1 2]", "expected `,` or `]`"},
      {"{\"a\":1,}", "key must be a string"},
      {"{\"a\" 1}", "expected `:`"},
      {"{a:1}", "key must be a string"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"[", "EOF while parsing a value"},
      {"[1", "EOF while parsing a list"},
      {"{\"a\":1", "EOF while parsing an object"},
      {"\"abc", "EOF while parsing a string"},
      {"'a'", "expected value"},
      {"\xEF\xBB\xBF{}", "expected value"},  // no byte-order mark
  };
  for (const auto& c : casos) EXPECT_EQ(error_de_validar(c.texto), c.esperado) << c.texto;
}

TEST(Validar, RefusesDeepNestingWithoutCrashing) {
  EXPECT_EQ(error_de_validar(std::string(100000, '[')), "recursion limit exceeded");
  EXPECT_EQ(error_de_validar(std::string(100000, '{')), "key must be a string");
  std::string objetos;
  for (int i = 0; i < 100000; ++i) objetos += "{\"a\":";
  EXPECT_EQ(error_de_validar(objetos), "recursion limit exceeded");
  EXPECT_FALSE(json::analizar(std::string(100000, '[')));

  // Exactly at the limit is fine, one more is not.
  auto anidado = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::validar(anidado(128)));
  EXPECT_EQ(error_de_validar(anidado(129)), "recursion limit exceeded");
  EXPECT_TRUE(json::analizar(anidado(128)));
  EXPECT_EQ(json::analizar(anidado(129)).error().texto, "recursion limit exceeded");
  EXPECT_TRUE(json::validar(anidado(5000), 5000));
}

TEST(Validar, ReportsWhereTheFaultIs) {
  auto r = json::validar("[1, 2, x]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().posicion, 7u);
  r = json::validar("{\"a\": 1} ,");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().posicion, 9u);
}

TEST(Cadenas, DecodificaEscapesYUtf8) {
  struct Caso {
    std::string texto;
    std::string valor;
  };
  const Caso casos[] = {
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD834\uDD1E")", "𝄞"},
      {"\"ñandú «×» 😀\"", "ñandú «×» 😀"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : casos) EXPECT_EQ(leer_cadena(c.texto), c.valor) << c.texto;
}

TEST(Cadenas, RechazaSustitutosSueltosYUtf8Invalido) {
  struct Caso {
    std::string texto;
    std::string error;
  };
  const Caso casos[] = {
      {R"("\ud83d")", "lone surrogate in hex escape"},
      {R"("\ud83dx")", "lone surrogate in hex escape"},
      {R"("\ud83d\u0041")", "lone surrogate in hex escape"},
      {R"("\ud83d\ud83d")", "lone surrogate in hex escape"},
      {R"("\ude00")", "lone surrogate in hex escape"},
      {R"("\ude00\ud83d")", "lone surrogate in hex escape"},
      {R"("\u12")", "invalid escape"},
      {R"("\u12g4")", "invalid escape"},
      {R"("\x")", "invalid escape"},
      {R"("\U0041")", "invalid escape"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\t\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\xff\"", "invalid UTF-8 in string"},
      {"\"\x80\"", "invalid UTF-8 in string"},
      {"\"\xc3\"", "invalid UTF-8 in string"},
      {"\"\xc3(\"", "invalid UTF-8 in string"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string"},          // overlong '/'
      {"\"\xe0\x80\xaf\"", "invalid UTF-8 in string"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string"},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string"},  // above U+10FFFF
      {"\"\xf0\x9f\x98\"", "invalid UTF-8 in string"},      // cut short
  };
  for (const auto& c : casos) {
    std::string error;
    EXPECT_EQ(leer_cadena(c.texto, &error), "<error>") << c.texto;
    EXPECT_EQ(error, c.error) << c.texto;
    // Skipping checks the same as reading.
    EXPECT_EQ(error_de_validar("[" + c.texto + "]"), c.error) << c.texto;
  }
}

TEST(Cadenas, EscribirYLeerEsIdentidad) {
  std::string todos;
  for (int c = 0; c < 0x80; ++c) todos.push_back(static_cast<char>(c));
  todos += "ñ€😀/\\\"";
  const std::string muestras[] = {"", "plain", todos, std::string("a\0b", 3)};
  for (const auto& s : muestras) {
    std::string escrito = json::cadena(s);
    EXPECT_TRUE(json::validar(escrito)) << escrito;
    EXPECT_EQ(leer_cadena(escrito), s);
  }
}

TEST(Cadenas, EscribeLasFormasFijadas) {
  EXPECT_EQ(json::cadena("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json::cadena("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  EXPECT_EQ(json::cadena(std::string("\x00\x01\x1f\x0b", 4)), R"("\u0000\u0001\u001f\u000b")");
  EXPECT_EQ(json::cadena("/ñ€\x7f"), "\"/ñ€\x7f\"");
  std::string s = "x=";
  json::escribir_cadena(s, "y");
  EXPECT_EQ(s, "x=\"y\"");
}

TEST(Numeros, ConservanEnterosExactos) {
  using C = json::Numero::Clase;
  struct Caso {
    std::string texto;
    C clase;
    uint64_t sin_signo;
    int64_t con_signo;
    double flotante;
  };
  const Caso casos[] = {
      {"0", C::sin_signo, 0, 0, 0},
      {"18446744073709551615", C::sin_signo, 18446744073709551615ull, 0, 0},
      {"18446744073709551616", C::flotante, 0, 0, 18446744073709551616.0},
      {"-1", C::con_signo, 0, -1, 0},
      {"-9223372036854775808", C::con_signo, 0, std::numeric_limits<int64_t>::min(), 0},
      {"-9223372036854775809", C::flotante, 0, 0, -9223372036854775809.0},
      {"-0", C::sin_signo, 0, 0, 0},
      {"-0.0", C::flotante, 0, 0, -0.0},
      {"1.5", C::flotante, 0, 0, 1.5},
      {"1e2", C::flotante, 0, 0, 100},
      {"-2.5E-3", C::flotante, 0, 0, -0.0025},
      {"1e-400", C::flotante, 0, 0, 0},
      {"0.000000000000000000000000000001e-330", C::flotante, 0, 0, 0},
  };
  for (const auto& c : casos) {
    json::Lector l(c.texto);
    auto n = l.leer_numero();
    ASSERT_TRUE(n) << c.texto << ": " << n.error().texto;
    EXPECT_EQ(n->clase, c.clase) << c.texto;
    EXPECT_EQ(n->sin_signo, c.sin_signo) << c.texto;
    EXPECT_EQ(n->con_signo, c.con_signo) << c.texto;
    EXPECT_EQ(n->flotante, c.flotante) << c.texto;
    EXPECT_EQ(std::signbit(n->flotante), std::signbit(c.flotante)) << c.texto;
    EXPECT_TRUE(l.terminar());
  }
}

TEST(Numeros, RechazaLoQueNingunDoubleGuarda) {
  const char* casos[] = {"1e400", "-1e400", "1e99999999999999999999", "123456789e305", "0.001e312"};
  for (const char* c : casos) {
    json::Lector l(c);
    auto n = l.leer_numero();
    ASSERT_FALSE(n) << c;
    EXPECT_EQ(n.error().texto, "number out of range") << c;
  }
}

TEST(Lector, DescribeLoQueEncuentra) {
  struct Caso {
    std::string texto;
    std::string descripcion;
  };
  const Caso casos[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {" false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"1.5", "floating point `1.5`"},
      {"1e2", "floating point `100.0`"},
      {"\"abc\"", "string \"abc\""},
      {"\"a\\nb\"", "string \"a\nb\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : casos) {
    json::Lector l(c.texto);
    auto d = l.describir_siguiente();
    ASSERT_TRUE(d) << c.texto;
    EXPECT_EQ(*d, c.descripcion);
    EXPECT_TRUE(l.saltar_valor()) << "describing consumes nothing";
  }
  json::Lector l("?");
  EXPECT_EQ(l.describir_siguiente().error().texto, "expected value");
}

TEST(Lector, TypedReadersNameWhatTheyExpected) {
  EXPECT_EQ(json::Lector("1").leer_booleano().error().texto,
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(json::Lector("\"x\"").leer_booleano().error().texto,
            "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(json::Lector("null").leer_cadena().error().texto,
            "invalid type: null, expected a string");
  EXPECT_EQ(json::Lector("[]").leer_cadena().error().texto,
            "invalid type: sequence, expected a string");
  EXPECT_EQ(json::Lector("{}").abrir_arreglo().error().texto,
            "invalid type: map, expected a sequence");
  EXPECT_EQ(json::Lector("true").leer_numero().error().texto,
            "invalid type: boolean `true`, expected a number");
  EXPECT_EQ(json::Lector("[]").abrir_objeto().error().texto,
            "invalid type: sequence, expected a map");
  EXPECT_EQ(json::Lector("false").leer_nulo().error().texto,
            "invalid type: boolean `false`, expected null");
  EXPECT_EQ(json::Lector("").leer_cadena().error().texto, "EOF while parsing a value");
  EXPECT_EQ(*json::Lector(" true").leer_booleano(), true);
  EXPECT_EQ(*json::Lector("false").leer_booleano(), false);
  EXPECT_TRUE(json::Lector("null").leer_nulo());
}

// How a record reader walks an object: it tracks the keys it has seen.
TEST(Lector, RecorreObjetosYDetectaClavesRepetidas) {
  auto claves = [](std::string_view texto) -> std::string {
    json::Lector l(texto);
    if (auto r = l.abrir_objeto(); !r) return r.error().texto;
    std::set<std::string> vistas;
    std::string salida;
    for (;;) {
      auto k = l.siguiente_clave();
      if (!k) return k.error().texto;
      if (!*k) break;
      if (!vistas.insert(**k).second) return "duplicate field `" + **k + "`";
      salida += **k + ";";
      if (auto r = l.saltar_valor(); !r) return r.error().texto;
    }
    if (auto r = l.terminar(); !r) return r.error().texto;
    return salida;
  };
  EXPECT_EQ(claves("{}"), "");
  EXPECT_EQ(claves(" { } "), "");
  EXPECT_EQ(claves(R"({"a":1, "b":{"c":[1,{"d":2}]}, "z\u00e9":null})"), "a;b;zé;");
  EXPECT_EQ(claves(R"({"a":1,"b":2,"a":3})"), "duplicate field `a`");
  EXPECT_EQ(claves(R"({"a":1,})"), "trailing comma");
  EXPECT_EQ(claves(R"({"a":1 "b":2})"), "expected `,` or `}`");
  EXPECT_EQ(claves(R"({1:2})"), "key must be a string");
  EXPECT_EQ(claves(R"({"a":1} x)"), "trailing characters");
  EXPECT_EQ(claves(R"({"a":1)"), "EOF while parsing an object");
}

TEST(Lector, ReadsARecordGivenAsAnArrayInFieldOrder) {
  auto leer = [](std::string_view texto) -> std::string {
    json::Lector l(texto);
    if (auto r = l.abrir_arreglo(); !r) return r.error().texto;
    std::string salida;
    for (;;) {
      auto hay = l.hay_otro_elemento();
      if (!hay) return hay.error().texto;
      if (!*hay) break;
      auto s = l.leer_cadena();
      if (!s) return s.error().texto;
      salida += *s + ";";
    }
    if (auto r = l.terminar(); !r) return r.error().texto;
    return salida;
  };
  EXPECT_EQ(leer(R"([])"), "");
  EXPECT_EQ(leer(R"([ "a" , "b","c" ])"), "a;b;c;");
  EXPECT_EQ(leer(R"(["a",])"), "trailing comma");
  EXPECT_EQ(leer(R"(["a" "b"])"), "expected `,` or `]`");
  EXPECT_EQ(leer(R"(["a",1])"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(leer(R"(["a")"), "EOF while parsing a list");
  EXPECT_EQ(leer(R"(["a"]])"), "trailing characters");
}

TEST(Lector, NestedContainersAndTheDepthLimit) {
  json::Lector l(R"([[1],{"k":[2]}])", 2);
  ASSERT_TRUE(l.abrir_arreglo());
  ASSERT_TRUE(*l.hay_otro_elemento());
  ASSERT_TRUE(l.abrir_arreglo());
  ASSERT_TRUE(*l.hay_otro_elemento());
  EXPECT_EQ(l.leer_numero()->sin_signo, 1u);
  EXPECT_FALSE(*l.hay_otro_elemento());
  ASSERT_TRUE(*l.hay_otro_elemento());
  ASSERT_TRUE(l.abrir_objeto());
  EXPECT_EQ(**l.siguiente_clave(), "k");
  // Two containers are open; the value is a third.
  EXPECT_EQ(l.saltar_valor().error().texto, "recursion limit exceeded");
}

TEST(BytesDelLector, LeeArreglosDeBytes) {
  struct Caso {
    std::string texto;
    std::vector<uint8_t> bytes;
  };
  const Caso casos[] = {
      {"[]", {}},
      {" [ ] ", {}},
      {"[0]", {0}},
      {"[255]", {255}},
      {"[0,1,9,10,99,100,199,200,249,250,255]", {0, 1, 9, 10, 99, 100, 199, 200, 249, 250, 255}},
      {"[ 1 ,\n2\t,\r3 ]", {1, 2, 3}},
      {"[-0,0]", {0, 0}},
  };
  for (const auto& c : casos) {
    json::Lector l(c.texto);
    std::vector<uint8_t> v;
    auto r = l.leer_bytes(v);
    ASSERT_TRUE(r) << c.texto << ": " << r.error().texto;
    EXPECT_EQ(v, c.bytes) << c.texto;
    EXPECT_TRUE(l.terminar()) << c.texto;
  }
  // A short array early in a long text keeps no large spare buffer.
  {
    std::string texto = "[[1,2]," + std::string(1 << 20, ' ') + "]";
    json::Lector l(texto);
    ASSERT_TRUE(l.abrir_arreglo());
    ASSERT_TRUE(*l.hay_otro_elemento());
    std::vector<uint8_t> v;
    ASSERT_TRUE(l.leer_bytes(v));
    EXPECT_EQ(v, (std::vector<uint8_t>{1, 2}));
    EXPECT_LT(v.capacity(), 8192u);
  }
  // Appends to what is there, and leaves the reader after the array.
  json::Lector l(R"({"a":[1,2],"b":true})");
  ASSERT_TRUE(l.abrir_objeto());
  ASSERT_EQ(**l.siguiente_clave(), "a");
  std::vector<uint8_t> v{9};
  ASSERT_TRUE(l.leer_bytes(v));
  EXPECT_EQ(v, (std::vector<uint8_t>{9, 1, 2}));
  EXPECT_EQ(**l.siguiente_clave(), "b");
  EXPECT_TRUE(*l.leer_booleano());
  EXPECT_FALSE(*l.siguiente_clave());
}

TEST(BytesDelLector, RechazaLoQueNoEsUnByte) {
  struct Caso {
    std::string texto;
    std::string error;
  };
  const Caso casos[] = {
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"[1,2,1000]", "invalid value: integer `1000`, expected u8"},
      {"[99999999999999999999]", "invalid type: floating point `1e+20`, expected u8"},
      {"[-1]", "invalid value: integer `-1`, expected u8"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u8"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8"},
      {"[1e2]", "invalid type: floating point `100.0`, expected u8"},
      {"[\"x\"]", "invalid type: string \"x\", expected u8"},
      {"[[1]]", "invalid type: sequence, expected u8"},
      {"[{}]", "invalid type: map, expected u8"},
      {"[true]", "invalid type: boolean `true`, expected u8"},
      {"[null]", "invalid type: null, expected u8"},
      {"[01]", "invalid number"},
      {"[1,]", "expected value"},
      {"[1 2]", "expected `,` or `]`"},
      {"[1,2", "EOF while parsing a list"},
      {"[1,", "EOF while parsing a list"},
      {"[", "EOF while parsing a list"},
      {"{}", "invalid type: map, expected a sequence"},
      {"\"abc\"", "invalid type: string \"abc\", expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"12", "invalid type: integer `12`, expected a sequence"},
  };
  for (const auto& c : casos) {
    std::vector<std::string> textos{c.texto};
    // After a run of plain bytes too, so that the fast path meets it as well.
    if (c.texto[0] == '[') textos.push_back("[0,1,2,3," + c.texto.substr(1));
    for (const auto& texto : textos) {
      json::Lector l(texto);
      std::vector<uint8_t> v;
      auto r = l.leer_bytes(v);
      ASSERT_FALSE(r) << texto;
      EXPECT_EQ(r.error().texto, c.error) << texto;
    }
  }
  json::Lector l("[1,2,3,4,5,6,7,8,9,300]");
  std::vector<uint8_t> v;
  EXPECT_EQ(l.leer_bytes(v).error().posicion, 19u);
}

TEST(BytesDelLector, RespetaElLimite) {
  std::vector<uint8_t> v;
  EXPECT_TRUE(json::Lector("[1,2,3]").leer_bytes(v, 3));
  v.clear();
  EXPECT_EQ(json::Lector("[1,2,3,4]").leer_bytes(v, 3).error().texto, "too many elements");
  v.clear();
  EXPECT_EQ(json::Lector("[1,2,3,4,5,6,7,8,9,10,11,12]").leer_bytes(v, 10).error().texto,
            "too many elements");
  v.clear();
  EXPECT_EQ(json::Lector("[1]").leer_bytes(v, 0).error().texto, "too many elements");
}

// Past the limit the elements are still checked, on both the fast and the
// slow path, but none is kept; the text is read to the array's end.
TEST(BytesDelLector, PasadoElLimiteSeComprueban) {
  struct Caso {
    std::string texto;
    std::string error;
  };
  const Caso casos[] = {
      {"[1,2,3,4,256]", "invalid value: integer `256`, expected u8"},
      {"[1,2,3,4, 5 ,-1]", "invalid value: integer `-1`, expected u8"},
      {"[1,2,3,4,5,1.5,6]", "invalid type: floating point `1.5`, expected u8"},
      {"[1,2,3,4,\"x\"]", "invalid type: string \"x\", expected u8"},
      {"[1,2,3,4,5", "EOF while parsing a list"},
      {"[1,2,3,4,5 ]", "too many elements"},
      {"[1,2,3, 4 ,5]", "too many elements"},
  };
  for (const auto& c : casos) {
    std::vector<uint8_t> v;
    json::Lector l(c.texto);
    auto r = l.leer_bytes(v, 3);
    ASSERT_FALSE(r) << c.texto;
    EXPECT_EQ(r.error().texto, c.error) << c.texto;
    EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3})) << c.texto;
  }
  // The first element past the limit is where the error points.
  std::vector<uint8_t> v;
  EXPECT_EQ(json::Lector("[1,2,3,40,5]").leer_bytes(v, 3).error().posicion, 7u);
}

TEST(BytesDelLector, EveryValueAndSpacingRoundTrips) {
  std::string rapido = "[", espaciado = "[";
  std::vector<uint8_t> esperado;
  for (int vuelta = 0; vuelta < 3; ++vuelta)
    for (int b = 0; b < 256; ++b) {
      if (!esperado.empty()) {
        rapido += ",";
        espaciado += b % 3 ? " , " : ",\n";
      }
      rapido += std::to_string(b);
      espaciado += std::to_string(b);
      esperado.push_back(static_cast<uint8_t>(b));
    }
  for (const std::string& texto : {rapido + "]", espaciado + " ]"}) {
    std::vector<uint8_t> v;
    json::Lector l(texto);
    ASSERT_TRUE(l.leer_bytes(v));
    EXPECT_EQ(v, esperado);
    EXPECT_TRUE(l.terminar());
  }
}

TEST(Arbol, AnalizaYEscribeCompacto) {
  auto v = json::analizar(
      R"( {"a": [1, -2, 1.5, 1e2, true, false, null, "x\"y"], "b": {}, "c": [], "a": "último"} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::escribir(*v),
            R"({"a":[1,-2,1.5,100.0,true,false,null,"x\"y"],"b":{},"c":[],"a":"último"})");
  const json::Valor* a = v->buscar("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::get<std::string>(a->v), "último");  // the last member of a key
  EXPECT_EQ(v->buscar("zz"), nullptr);
  EXPECT_EQ(json::escribir(*json::analizar("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(json::escribir(*json::analizar("-9223372036854775808")), "-9223372036854775808");
  EXPECT_EQ(json::analizar("[1] 2").error().texto, "trailing characters");
  EXPECT_EQ(json::analizar("").error().texto, "EOF while parsing a value");
}

TEST(Flotantes, ShortestFormWithADecimalPoint) {
  struct Caso {
    double d;
    std::string texto;
  };
  const Caso casos[] = {
      {1, "1.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {1.25, "1.25"},
      {-3, "-3.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100.0"},
      {1e20, "1e+20"},
      {123456789012345680.0, "123456789012345680.0"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : casos) {
    std::string s;
    json::escribir_flotante(s, c.d);
    EXPECT_EQ(s, c.texto);
    if (s == "null") continue;
    json::Lector l(s);
    auto n = l.leer_numero();
    ASSERT_TRUE(n) << s;
    EXPECT_EQ(n->clase, json::Numero::Clase::flotante) << s;
    EXPECT_EQ(n->flotante, c.d) << s;
  }
}

TEST(Embellecer, FormaDeDosEspacios) {
  EXPECT_EQ(json::embellecer(R"({"lista":[],"baseUrl":"https://x"})"),
            "{\n  \"lista\": [],\n  \"baseUrl\": \"https://x\"\n}");
  EXPECT_EQ(
      json::embellecer(
          R"({"lista":[{"atajo":"Ctrl+1","efectoId":"e,[1]:{}","nombre":"a\"b"},["x",{}]],"baseUrl":""})"),
      "{\n"
      "  \"lista\": [\n"
      "    {\n"
      "      \"atajo\": \"Ctrl+1\",\n"
      "      \"efectoId\": \"e,[1]:{}\",\n"
      "      \"nombre\": \"a\\\"b\"\n"
      "    },\n"
      "    [\n"
      "      \"x\",\n"
      "      {}\n"
      "    ]\n"
      "  ],\n"
      "  \"baseUrl\": \"\"\n"
      "}");
  EXPECT_EQ(json::embellecer("[]"), "[]");
  EXPECT_EQ(json::embellecer("{}"), "{}");
  EXPECT_EQ(json::embellecer("[1,-2.5,true,null]"), "[\n  1,\n  -2.5,\n  true,\n  null\n]");
  EXPECT_EQ(json::embellecer("\"a\\\\\""), "\"a\\\\\"");
  EXPECT_EQ(json::embellecer("7"), "7");
  // A pretty text is still the same JSON.
  const std::string compacto = R"({"a":[[],{},[1,[2,{"b":"\\"}]]],"c":{"d":{}}})";
  auto v = json::analizar(json::embellecer(compacto));
  ASSERT_TRUE(v);
  EXPECT_EQ(json::escribir(*v), compacto);
}
