// The keychain against a real Secret Service (gnome-keyring on the test's
// own D-Bus session), and without one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "ayuda_gtk.hpp"
#include "kit/gtk/gtk.hpp"

namespace {

std::string secret_tool(const std::string& argumentos) {
  std::string salida;
  FILE* p = popen(("secret-tool " + argumentos + " 2>/dev/null").c_str(), "r");
  if (!p) return salida;
  char b[256];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) salida.append(b, n);
  pclose(p);
  return salida;
}

// How many items `secret-tool search --all` lists for the two attributes.
size_t items_de(const std::string& cuenta) {
  std::string salida = secret_tool("search --all service Quillora account " + cuenta);
  size_t n = 0;
  for (size_t i = 0; (i = salida.find("\nlabel = ", i)) != std::string::npos; ++i) ++n;
  if (salida.starts_with("label = ")) ++n;
  return n;
}

bool hay_servicio() { return std::getenv("QUILLORA_SIN_LLAVERO") == nullptr; }

}  // namespace

TEST(Llavero, GuardaEncuentraReemplazaYBorra) {
  if (!hay_servicio()) GTEST_SKIP();
  kit::gtk::LlaveroSecret l;
  auto entrada = kit::EntradaDeLlavero::abrir(l, "Quillora", "acceso");
  ASSERT_TRUE(entrada);
  auto nada = entrada->leer_texto();
  ASSERT_FALSE(nada);
  EXPECT_EQ(nada.error().tipo, kit::TipoDeFalloDeLlavero::sin_entrada);
  EXPECT_EQ(nada.error().descripcion, "No matching entry found in secure storage");

  const std::string texto = R"({"email":"ana@ejemplo.com","clave":"ñandú «x»"})";
  ASSERT_TRUE(entrada->fijar_texto(texto));
  EXPECT_EQ(entrada->leer_texto().value_or(""), texto);
  // Another program sees one item under the same two attributes.
  EXPECT_EQ(secret_tool("lookup service Quillora account acceso"), texto);

  ASSERT_TRUE(entrada->fijar_texto("segunda"));
  EXPECT_EQ(entrada->leer_texto().value_or(""), "segunda");
  EXPECT_EQ(secret_tool("search --all service Quillora account acceso").find("label"),
            secret_tool("search --all service Quillora account acceso").rfind("label"))
      << "replaced, not added";

  // Other accounts of the same service are other items.
  auto token = kit::EntradaDeLlavero::abrir(l, "Quillora", "token-de-atajos");
  ASSERT_TRUE(token->fijar_texto("tk"));
  ASSERT_TRUE(entrada->borrar());
  EXPECT_EQ(entrada->leer_texto().error().tipo, kit::TipoDeFalloDeLlavero::sin_entrada);
  EXPECT_EQ(entrada->borrar().error().tipo, kit::TipoDeFalloDeLlavero::sin_entrada);
  EXPECT_EQ(token->leer_texto().value_or(""), "tk");
  ASSERT_TRUE(token->borrar());
}

TEST(Llavero, EncuentraLoQueGuardoOtroYRechazaLoQueNoEsTexto) {
  if (!hay_servicio()) GTEST_SKIP();
  kit::gtk::LlaveroSecret l;
  ASSERT_EQ(prueba::orden(
                "printf 'de fuera' | secret-tool store --label=x service Quillora account fuera"),
            0);
  EXPECT_EQ(l.leer("Quillora", "fuera").value_or(""), "de fuera");
  ASSERT_EQ(
      prueba::orden(
          "printf '\\377\\376ab' | secret-tool store --label=x service Quillora account binario"),
      0);
  auto r = l.leer("Quillora", "binario");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, kit::TipoDeFalloDeLlavero::no_es_utf8);
  EXPECT_EQ(r.error().descripcion, "Data is not UTF-8 encoded");
  EXPECT_TRUE(l.borrar("Quillora", "binario"));
  EXPECT_TRUE(l.borrar("Quillora", "fuera"));
}

TEST(Llavero, UnItemDeOtroEsquemaSeReemplazaYNuncaHayDos) {
  if (!hay_servicio()) GTEST_SKIP();
  kit::gtk::LlaveroSecret l;
  // The sign-in and the shortcut token, each already stored by another
  // program: one without a schema, one under a schema of its own, and the
  // token twice.
  ASSERT_EQ(prueba::orden("printf 'viejo' | secret-tool store --label=viejo service Quillora "
                          "account acceso"),
            0);
  for (const char* esquema : {"org.example.Uno", "org.example.Dos"}) {
    ASSERT_EQ(prueba::orden(std::string("printf 'token viejo' | secret-tool store --label=viejo "
                                        "xdg:schema ") +
                            esquema + " service Quillora account token-de-atajos"),
              0);
  }
  ASSERT_EQ(items_de("acceso"), 1u);
  ASSERT_EQ(items_de("token-de-atajos"), 2u);

  for (const std::string cuenta : {"acceso", "token-de-atajos"}) {
    auto entrada = kit::EntradaDeLlavero::abrir(l, "Quillora", cuenta);
    ASSERT_TRUE(entrada);
    ASSERT_TRUE(entrada->fijar_texto("nuevo " + cuenta));
    EXPECT_EQ(items_de(cuenta), 1u) << cuenta;
    EXPECT_EQ(entrada->leer_texto().value_or(""), "nuevo " + cuenta);
    EXPECT_EQ(secret_tool("lookup service Quillora account " + cuenta), "nuevo " + cuenta);
    ASSERT_TRUE(entrada->fijar_texto("otra vez"));
    EXPECT_EQ(items_de(cuenta), 1u) << cuenta;
    EXPECT_EQ(entrada->leer_texto().value_or(""), "otra vez");
  }
  // Saving one account never touched the other.
  EXPECT_EQ(l.leer("Quillora", "acceso").value_or(""), "otra vez");
  ASSERT_TRUE(l.borrar("Quillora", "acceso"));
  ASSERT_TRUE(l.borrar("Quillora", "token-de-atajos"));
  EXPECT_EQ(items_de("acceso"), 0u);
  EXPECT_EQ(items_de("token-de-atajos"), 0u);
}

namespace {

void cerrar_el_llavero() {
  ASSERT_EQ(prueba::orden("gdbus call --session -d org.freedesktop.secrets -o "
                          "/org/freedesktop/secrets -m org.freedesktop.Secret.Service.Lock "
                          "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
}

void abrir_el_llavero() {
  ASSERT_EQ(prueba::orden(std::string(QUILLORA_PYTHON_DEL_SISTEMA) + " " + QUILLORA_ABRIR_LLAVERO +
                          " \"$QUILLORA_TMP_PRUEBA/clave\""),
            0);
}

// The process of the desktop's prompter (gcr's) while it shows a prompt.
std::string prompter() {
  std::string s = prueba::salida_de(
      "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
      "org.freedesktop.DBus.GetConnectionUnixProcessID org.gnome.keyring.SystemPrompter "
      "2>/dev/null");
  auto i = s.find("uint32 ");
  if (i == std::string::npos) return "";
  auto fin = s.find_first_not_of("0123456789", i + 7);
  return s.substr(i + 7, fin - i - 7);
}

// Runs `operacion` while the keyring is locked: it waits on the desktop's
// prompt, which is then dismissed (its prompter ends); gives what it answered.
template <class F>
auto con_el_aviso_descartado(F operacion) -> decltype(operacion()) {
  cerrar_el_llavero();
  decltype(operacion()) r;
  std::atomic<bool> acabada = false;
  std::thread hilo([&] {
    r = operacion();
    acabada = true;
  });
  std::string pid;
  bool avisado = prueba::esperar_hasta([&] { return !(pid = prompter()).empty(); });
  EXPECT_TRUE(avisado) << "no prompt";
  EXPECT_FALSE(acabada) << "answered without the user";
  if (avisado) prueba::orden("kill " + pid);
  hilo.join();
  return r;
}

}  // namespace

// A locked login keyring: forgetting and storing ask it to unlock (the
// desktop's prompt); dismissed, both say so and the item stays as it was,
// and a read is "nothing" for the caller. Never taken for an empty keyring.
TEST(Llavero, UnLlaveroCerradoPideAbrirseYSiNoSeAbreLoDice) {
  if (!hay_servicio()) GTEST_SKIP();
  kit::gtk::LlaveroSecret l;
  ASSERT_TRUE(l.fijar("Quillora", "acceso", "guardado"));

  auto borrar = con_el_aviso_descartado([&] { return l.borrar("Quillora", "acceso"); });
  ASSERT_FALSE(borrar);
  EXPECT_EQ(borrar.error().tipo, kit::TipoDeFalloDeLlavero::sin_acceso);
  EXPECT_EQ(borrar.error().descripcion,
            "Couldn't access platform secure storage: the keychain was not unlocked");

  auto fijar = con_el_aviso_descartado([&] { return l.fijar("Quillora", "acceso", "otro"); });
  ASSERT_FALSE(fijar);
  EXPECT_EQ(fijar.error().tipo, kit::TipoDeFalloDeLlavero::sin_acceso);
  EXPECT_EQ(fijar.error().descripcion,
            "Couldn't access platform secure storage: the keychain was not unlocked");

  auto leer = con_el_aviso_descartado([&] { return l.leer("Quillora", "acceso"); });
  ASSERT_FALSE(leer);

  abrir_el_llavero();
  EXPECT_EQ(secret_tool("lookup service Quillora account acceso"), "guardado");
  ASSERT_TRUE(l.borrar("Quillora", "acceso"));
  EXPECT_EQ(items_de("acceso"), 0u);
}

// Run with a session bus that does not exist (see CMakeLists.txt).
TEST(Llavero, SinServicioNoHayAcceso) {
  if (hay_servicio()) GTEST_SKIP();
  kit::gtk::LlaveroSecret l;
  auto fijar = l.fijar("Quillora", "acceso", "x");
  auto borrar = l.borrar("Quillora", "acceso");
  auto leer = l.leer("Quillora", "acceso");
  ASSERT_FALSE(fijar);
  ASSERT_FALSE(borrar);
  ASSERT_FALSE(leer);
  for (const auto& r : {fijar.error(), borrar.error(), leer.error()}) {
    EXPECT_EQ(r.tipo, kit::TipoDeFalloDeLlavero::sin_acceso) << r.descripcion;
    EXPECT_TRUE(r.descripcion.starts_with("Couldn't access platform secure storage: "))
        << r.descripcion;
  }
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
