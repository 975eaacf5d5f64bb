// The sign-in pair in the keychain: its JSON text, its strict reader and the
// three commands, on the in-memory keychain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ayuda/paginas.hpp"
#include "kit/base/json.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/main/claves.hpp"
#include "src/main/comandos.hpp"

using namespace quillora;
using kit::simulado::AplicacionSimulada;
using kit::simulado::Respuesta;
using ::testing::ElementsAre;

namespace {

// NULO is a successful answer whose content is JSON null. leer_clave gives it when no entry can be
// read, and guardar_clave and olvidar_clave give it when they succeed.
const Respuesta NULO{true, "null"};

class Claves : public ::testing::Test {
 protected:
  // The keychain commands answer from the blocking pool: the call is
  // waited for (the loop pumped meanwhile).
  Respuesta correr(std::string nombre, std::string carga = "{}") {
    auto ll = app->llamar(ayuda::panel(), std::move(nombre), std::move(carga));
    auto r = ll.esperar();
    // The call must be answered exactly once. A command that replied twice, or never, fails here
    // even when the answer itself looks right.
    EXPECT_EQ(ll.veces_respondida(), 1);
    // If no answer came, a failed Respuesta with a marker text is returned, so the comparisons
    // fail readably instead of touching an empty optional.
    return r.value_or(Respuesta{false, "<sin respuesta>"});
  }
  Respuesta guardar(std::string_view email, std::string_view clave) {
    // Both strings go through kit::json::cadena, so quotes, backslashes and control characters
    // from the tests reach the command as valid JSON strings.
    return correr("guardar_clave", "{\"email\":" + kit::json::cadena(email) +
                                       ",\"clave\":" + kit::json::cadena(clave) + "}");
  }
  Respuesta leer() { return correr("leer_clave"); }
  Respuesta olvidar() { return correr("olvidar_clave"); }
  std::optional<std::string> guardado() {
    // Reads the entry's raw bytes straight from the simulated keychain, under the app's service
    // name and the account "acceso". These reads are not logged, and nullopt means no entry
    // exists.
    return app->llavero_simulado().bytes("Quillora", "acceso");
  }
  // The expected stored text is taken from escribir_clave_guardada itself, so the tests check that
  // the stored text is exactly the writer's output.
  static std::string json_de(std::string_view email, std::string_view clave) {
    std::string t;
    escribir_clave_guardada(ClaveGuardada{std::string(email), std::string(clave)}, t);
    return t;
  }

  // Each test gets a fresh simulated app, so keychain contents and the call log never carry over
  // between tests.
  std::shared_ptr<AplicacionSimulada> app = ayuda::con_el_programa(std::nullopt);
};

}  // namespace

TEST(ClaveGuardada, TextoCompactoConLosEscapesJustos) {
  std::string t = "previo:";
  // The 14 bytes are five named controls, three single bytes (0x01, 0x1f, 0x7f), a space, two
  // bytes for ñ and three for €.
  escribir_clave_guardada({"a\"b\\c/d", std::string("\b\t\n\f\r\x01\x1f\x7f ñ€", 14)}, t);
  EXPECT_EQ(
      t, "previo:{\"email\":\"a\\\"b\\\\c/d\",\"clave\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f ñ€\"}");
  EXPECT_EQ(describir_clave_guardada(), "struct ClaveGuardada");
  // The reader names each kind of bad input differently: a missing field, a repeated key, an array
  // of the wrong length, a non-object, and a wrong element type. Arrays are read by position as
  // email then clave, hence "2 elements".
  EXPECT_EQ(leer_clave_guardada("{\"email\":\"a\"}").error(), "missing field `clave`");
  EXPECT_EQ(leer_clave_guardada("{\"email\":\"a\",\"email\":\"b\",\"clave\":\"c\"}").error(),
            "duplicate field `email`");
  EXPECT_EQ(leer_clave_guardada("[\"a\"]").error(),
            "invalid length 1, expected struct ClaveGuardada with 2 elements");
  EXPECT_EQ(leer_clave_guardada("7").error(),
            "invalid type: integer `7`, expected struct ClaveGuardada");
  EXPECT_EQ(leer_clave_guardada("[\"a\",1]").error(),
            "invalid type: integer `1`, expected a string");
}

TEST_F(Claves, IdaYVueltaDeComillasBarrasSaltosYLetrasNoAscii) {
  const std::string email = "ana\"o'neil\\@correo.es\n";
  const std::string clave = "pä\"ss\\w/ord\nñandú\t€ 🎉";
  // Quotes, backslashes, newlines, tabs and non-ASCII letters, emoji included, must survive
  // saving, the raw store and reading back unchanged.
  EXPECT_EQ(guardar(email, clave), NULO);
  EXPECT_EQ(guardado(), json_de(email, clave));
  auto r = leer();
  ASSERT_TRUE(r.exito);
  EXPECT_EQ(r.contenido, json_de(email, clave));
  auto vuelta = leer_clave_guardada(r.contenido);
  ASSERT_TRUE(vuelta) << vuelta.error();
  EXPECT_EQ(*vuelta, (ClaveGuardada{email, clave}));
  // Only the one write and the one read reach the keychain, in that order. The direct reads
  // through guardado() leave no trace in the log.
  EXPECT_THAT(app->registro(),
              ElementsAre("llavero.fijar(Quillora,acceso)", "llavero.leer(Quillora,acceso)"));
}

TEST_F(Claves, GuardarVaciosBlancosYDosVeces) {
  ASSERT_EQ(guardar("ana@correo.es", "primera"), NULO);
  const auto antes = guardado();
  // An empty email or an empty password is refused before any keychain write, so the first entry
  // is still there at the check below.
  EXPECT_EQ(guardar("", "x"), (Respuesta{false, "faltan el correo o la contraseña"}));
  EXPECT_EQ(guardar("ana@correo.es", ""), (Respuesta{false, "faltan el correo o la contraseña"}));
  EXPECT_EQ(guardado(), antes);

  // Not trimmed: a password of one blank is kept.
  EXPECT_EQ(guardar("ana@correo.es", " "), NULO);
  EXPECT_EQ(leer(), (Respuesta{true, "{\"email\":\"ana@correo.es\",\"clave\":\" \"}"}));

  // Saving with a different email replaces the single entry rather than adding a second one, as
  // the count of 1 confirms.
  EXPECT_EQ(guardar("luis@correo.es", "segunda"), NULO);
  EXPECT_EQ(leer(), (Respuesta{true, "{\"email\":\"luis@correo.es\",\"clave\":\"segunda\"}"}));
  EXPECT_EQ(app->llavero_simulado().cuantas_entradas(), 1u);
}

TEST_F(Claves, LeerYOlvidarSinEntrada) {
  // With nothing stored, reading answers null, and forgetting succeeds, even twice in a row.
  EXPECT_EQ(leer(), NULO);
  EXPECT_EQ(olvidar(), NULO);
  EXPECT_EQ(olvidar(), NULO);
  ASSERT_EQ(guardar("ana@correo.es", "x"), NULO);
  // The shortcut token beside it is not touched.
  ASSERT_TRUE(app->llavero_simulado().fijar("Quillora", "token-de-atajos", "tok"));
  EXPECT_EQ(olvidar(), NULO);
  EXPECT_EQ(leer(), NULO);
  EXPECT_EQ(app->llavero_simulado().bytes("Quillora", "token-de-atajos"), "tok");
}

// Raw bytes are planted in the entry. Extra fields, any key order, the array form, surrounding
// whitespace and JSON escapes are all accepted. Any other damage makes leer_clave answer null
// rather than fail.
TEST_F(Claves, DatosAjenosEnLaEntrada) {
  struct Caso {
    std::string datos;
    std::string esperado;  // the answer
  };
  const std::string ANA = "{\"email\":\"ana@correo.es\",\"clave\":\"pw\"}";
  const Caso casos[] = {
      {"{\"email\":\"ana@correo.es\",\"clave\":\"pw\",\"extra\":{\"a\":[1,null,true]}}", ANA},
      {"{\"clave\":\"pw\",\"email\":\"ana@correo.es\"}", ANA},
      {"[\"ana@correo.es\",\"pw\"]", ANA},
      {" \t\r\n{ \"email\" : \"ana@correo.es\" , \"clave\" : \"pw\" }\n ", ANA},
      {"{\"email\":\"ana@correo.es\",\"clave\":\"\\u00f1\\/\"}",
       "{\"email\":\"ana@correo.es\",\"clave\":\"ñ/\"}"},
      {"{\"email\":\"ana@correo.es\",\"clave\":\"pw\",\"clave\":\"pw\"}", "null"},
      {"[\"ana@correo.es\",\"pw\",\"tercero\"]", "null"},
      {"[\"ana@correo.es\"]", "null"},
      {"{\"email\":\"ana@correo.es\",\"clave\":1234}", "null"},
      {"{\"email\":\"ana@correo.es\",\"clave\":null}", "null"},
      {"{\"email\":\"ana@correo.es\"}", "null"},
      {"{\"email\":\"ana@correo.es\",\"clave\":\"pw\"} x", "null"},
      {"{\"email\":\"ana@correo.es\",\"clave\":\"pw\"}{}", "null"},
      {"{\"email\":\"ana@correo.es\",\"clave\":\"pw\"", "null"},
      {"\"ana@correo.es\"", "null"},
      {"", "null"},
      {"\xEF\xBB\xBF" + ANA, "null"},
      {"{\"email\":\"ana\xC3\x28\",\"clave\":\"pw\"}", "null"},  // not UTF-8
  };
  for (const auto& c : casos) {
    // poner_bytes overwrites the entry each round, so every case is read on its own.
    app->llavero_simulado().poner_bytes("Quillora", "acceso", c.datos);
    EXPECT_EQ(leer(), (Respuesta{true, c.esperado})) << c.datos;
  }
}

TEST_F(Claves, LosFallosDelLlaveroLleganALosTextos) {
  auto& ll = app->llavero_simulado();
  ASSERT_EQ(guardar("ana@correo.es", "pw"), NULO);
  const auto antes = guardado();

  // When the failure carries a message, the text is "Platform secure storage failure: " followed
  // by that message. Without one, it ends in "error code N" instead.
  ll.fallar("fijar", -25293, "The user name or passphrase you entered is not correct.");
  EXPECT_EQ(guardar("luis@correo.es", "otra"),
            (Respuesta{false,
                       "el llavero no lo aceptó: Platform secure storage failure: The user name or "
                       "passphrase you entered is not correct."}));
  ll.fallar("fijar", 7, std::nullopt);
  EXPECT_EQ(
      guardar("luis@correo.es", "otra"),
      (Respuesta{false, "el llavero no lo aceptó: Platform secure storage failure: error code 7"}));
  // For this code the wording changes to "Couldn't access platform secure storage", still followed
  // by the number when no message is given.
  ll.fallar("fijar", -25292, std::nullopt);
  EXPECT_EQ(
      guardar("luis@correo.es", "otra"),
      (Respuesta{
          false,
          "el llavero no lo aceptó: Couldn't access platform secure storage: error code -25292"}));
  ll.no_fallar("fijar");
  // None of the refused saves reached the store.
  EXPECT_EQ(guardado(), antes);

  ll.fallar("leer", -25295, "The specified keychain is not a valid keychain file.");
  // A failing read is answered as null, the same as an absent entry, not as an error.
  EXPECT_EQ(leer(), NULO);
  ll.no_fallar("leer");

  ll.fallar("borrar", -25291, std::nullopt);
  EXPECT_EQ(olvidar(),
            (Respuesta{false,
                       "el llavero no la soltó: Couldn't access platform secure storage: error "
                       "code -25291"}));
  ll.fallar("borrar", -25300, std::nullopt);  // no entry: forgetting succeeds
  EXPECT_EQ(olvidar(), NULO);
  ll.no_fallar("borrar");
  // Neither refused delete removed the entry.
  EXPECT_EQ(guardado(), antes);
}

TEST_F(Claves, LosArgumentosAntesQueElLlavero) {
  // Argument decoding fails before the keychain is touched. In the null payload, email is reported
  // before clave, so email is checked first. An empty email with a boolean clave fails on the
  // type, so decoding runs before the emptiness check.
  EXPECT_EQ(
      correr("guardar_clave", "{\"email\":\"ana@correo.es\"}"),
      (Respuesta{false,
                 "invalid args `clave` for command `guardar_clave`: command guardar_clave missing "
                 "required key clave"}));
  EXPECT_EQ(
      correr("guardar_clave", "null"),
      (Respuesta{false,
                 "invalid args `email` for command `guardar_clave`: command guardar_clave missing "
                 "required key email"}));
  EXPECT_EQ(
      correr("guardar_clave", "{\"email\":\"\",\"clave\":false}"),
      (Respuesta{false,
                 "invalid args `clave` for command `guardar_clave`: invalid type: boolean `false`, "
                 "expected a string"}));
  // No failed decode produced any keychain call.
  EXPECT_TRUE(app->registro().empty());
  // The commands without arguments never look at the payload.
  auto bytes = app->llamar_con_bytes(ayuda::panel(), "leer_clave", {1, 2, 3});
  EXPECT_EQ(bytes.esperar(), NULO);
}

// A keychain that waits (its prompt on screen, or a service that does not
// answer) holds only its own command: the others, and the loop, go on.
TEST_F(Claves, UnLlaveroQueEsperaNoDetieneLoDemas) {
  auto& ll = app->llavero_simulado();
  ASSERT_EQ(guardar("ana@correo.es", "pw"), NULO);
  const std::string ANA = "{\"email\":\"ana@correo.es\",\"clave\":\"pw\"}";
  struct Caso {
    std::string comando, carga;
    Respuesta esperada;
  };
  const Caso casos[] = {
      {"leer_clave", "{}", {true, ANA}},
      {"guardar_clave", "{\"email\":\"ana@correo.es\",\"clave\":\"pw\"}", NULO},
      {"olvidar_clave", "{}", NULO},
  };
  for (const auto& c : casos) {
    // retener(true) makes the simulated keychain hold its next operation. esperar_retenidas(1)
    // then waits until that operation is actually blocked, so the command is surely in progress
    // before the other call is made.
    ll.retener(true);
    auto pendiente = app->llamar(ayuda::panel(), c.comando, c.carga);
    ASSERT_TRUE(ll.esperar_retenidas(1)) << c.comando;
    // Answered while the keychain waits: a command, on the loop.
    EXPECT_EQ(correr("version_de_la_app"), (Respuesta{true, "\"0.6.2\""})) << c.comando;
    app->bombear();
    // Pumping the loop does not deliver the held answer; only releasing the keychain does.
    EXPECT_FALSE(pendiente.respuesta()) << c.comando;
    ll.retener(false);
    // Once released, the held command completes with its normal answer, and exactly once.
    EXPECT_EQ(pendiente.esperar(), c.esperada) << c.comando;
    EXPECT_EQ(pendiente.veces_respondida(), 1);
  }
  // The last case forgets the entry, so the store is empty after the loop.
  EXPECT_EQ(guardado(), std::nullopt);
}

// A locked keychain is asked to unlock; refused, the command says so and the
// entry stays; never read as "nothing stored".
TEST_F(Claves, UnLlaveroCerradoSeAbreOSeInforma) {
  auto& ll = app->llavero_simulado();
  ASSERT_EQ(guardar("ana@correo.es", "pw"), NULO);
  const auto antes = guardado();
  const std::string SIN_ABRIR =
      "Couldn't access platform secure storage: the keychain was not unlocked";

  // The keychain is locked and refuses to unlock. Writes and deletes fail with the unlock text,
  // while a read answers null; the entry and the lock both stay.
  ll.cerrar_con_llave(false);
  EXPECT_EQ(olvidar(), (Respuesta{false, "el llavero no la soltó: " + SIN_ABRIR}));
  EXPECT_EQ(guardar("luis@correo.es", "otra"),
            (Respuesta{false, "el llavero no lo aceptó: " + SIN_ABRIR}));
  EXPECT_EQ(leer(), NULO);
  EXPECT_EQ(guardado(), antes);
  EXPECT_TRUE(ll.cerrado());

  ll.cerrar_con_llave(true);
  app->limpiar_registro();
  // With unlocking allowed, the command first unlocks and then deletes, as the log order shows.
  EXPECT_EQ(olvidar(), NULO);
  EXPECT_EQ(guardado(), std::nullopt);
  EXPECT_THAT(app->registro(), ElementsAre("llavero.desbloquear(Quillora,acceso)",
                                           "llavero.borrar(Quillora,acceso)"));
  // The keychain is locked again with unlocking allowed, so the save also goes through an unlock
  // and then succeeds.
  ll.cerrar_con_llave(true);
  EXPECT_EQ(guardar("luis@correo.es", "otra"), NULO);
  EXPECT_EQ(leer(), (Respuesta{true, R"({"email":"luis@correo.es","clave":"otra"})"}));
}
