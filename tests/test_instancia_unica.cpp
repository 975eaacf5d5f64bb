// The single-instance guard with real sockets in temporary folders and real
// second processes (this program run again, see `hijo` below).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "config/configuracion.hpp"
#include "kit/complementos/instancia_unica.hpp"
#include "kit/simulado/simulado.hpp"
#include "src/main/arranque.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* MODO_HIJO = "QUILLORA_PRUEBA_INSTANCIA";
constexpr const char* CARPETA_HIJO = "QUILLORA_PRUEBA_CARPETA";

kit::Contexto contexto_de_prueba() {
  kit::Contexto c;
  c.identidad = quillora::identidad();
  return c;
}

// This program, started again with MODO_HIJO set, is a launch of the
// program: it sets up the guard on the folder and
//   "segunda": must hand over and end with 0 inside the set-up; staying
//              means it became the first instance: status 3;
//   "primera": must become the first instance, then exits through exit()
//              (status 0), which must remove the socket.
[[maybe_unused]] const int hijo = [] {
  const char* modo = std::getenv(MODO_HIJO);
  if (!modo) return 0;
  const char* carpeta = std::getenv(CARPETA_HIJO);
  auto app = kit::simulado::AplicacionSimulada::crear(std::nullopt);
  auto guardia = kit::complemento_de_instancia_unica(
      [](kit::Aplicacion&, std::vector<std::string>, std::string) {}, {fs::path(carpeta), {}, {}});
  auto contexto = contexto_de_prueba();
  (void)guardia->preparar(*app, contexto);
  if (std::string(modo) == "primera") {
    struct stat st {};
    fs::path ruta = fs::path(carpeta) / "com_brenwick_quillora_si.sock";
    bool escucha = ::lstat(ruta.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    guardia.release();  // left for exit() to clean up, as at the end of a program
    std::exit(escucha ? 0 : 4);
  }
  std::_Exit(3);
}();

struct Carpeta {
  fs::path ruta;
  Carpeta() {
    char plantilla[] = "/tmp/quillora-prueba-XXXXXX";
    ruta = ::mkdtemp(plantilla);
  }
  ~Carpeta() {
    std::error_code ec;
    fs::remove_all(ruta, ec);
  }
  fs::path socket() const { return ruta / "com_brenwick_quillora_si.sock"; }
};

// Starts this program as another launch, in `directorio`, and gives its
// exit status (-1 when it did not exit normally).
int lanzar(const std::string& modo, const fs::path& carpeta, const fs::path& directorio,
           const std::vector<std::string>& argumentos) {
  std::string yo = fs::read_symlink("/proc/self/exe").string();
  // Everything the child needs is made before the fork: this process has
  // other threads, so the child may only make system calls (an allocation
  // there, as setenv makes, can wait forever on a lock another thread held).
  std::vector<char*> argv;
  for (const auto& a : argumentos) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = {std::string(MODO_HIJO) + "=" + modo,
                                        std::string(CARPETA_HIJO) + "=" + carpeta.string()};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with(std::string(MODO_HIJO) + "=") &&
        !v.starts_with(std::string(CARPETA_HIJO) + "="))
      variables.emplace_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(directorio.c_str()) != 0) ::_exit(120);
    ::execve(yo.c_str(), argv.data(), envp.data());
    ::_exit(121);
  }
  int estado = 0;
  ::waitpid(pid, &estado, 0);
  return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
}

// What the running instance heard.
struct Oido {
  std::mutex m;
  std::condition_variable cv;
  std::vector<kit::MensajeDeInstancia> mensajes;

  kit::ManejadorDeSegundaInstancia manejador() {
    return [this](kit::Aplicacion& app, std::vector<std::string> args, std::string carpeta) {
      std::lock_guard l(m);
      mensajes.push_back({args, carpeta});
      quillora::manejador_de_segunda_instancia(app, std::move(args), std::move(carpeta));
      cv.notify_all();
    };
  }
  bool esperar(size_t cuantos) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return mensajes.size() >= cuantos; });
  }
};

struct Primera {
  std::shared_ptr<kit::simulado::AplicacionSimulada> app =
      kit::simulado::AplicacionSimulada::crear(std::nullopt);
  Oido oido;
  std::unique_ptr<kit::Complemento> guardia;
  bool entrego = false;

  explicit Primera(const fs::path& carpeta,
                   std::chrono::milliseconds espera = std::chrono::seconds(2)) {
    guardia = kit::complemento_de_instancia_unica(oido.manejador(),
                                                  {carpeta, [this] { entrego = true; }, espera});
  }
  kit::Resultado<void> preparar() { return guardia->preparar(*app, contexto_de_prueba()); }
};

int conectar(const fs::path& ruta) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  std::strcpy(dir.sun_path, ruta.c_str());
  if (::connect(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// ----------------------------------------------------------- the message

TEST(MensajeDeInstancia, FormatoYLectura) {
  EXPECT_EQ(kit::nombre_de_socket_de_instancia("com.brenwick.quillora"),
            "com_brenwick_quillora_si.sock");
  EXPECT_EQ(kit::nombre_de_socket_de_instancia("a-b.c"), "a_b_c_si.sock");

  using namespace std::string_literals;
  EXPECT_EQ(
      kit::componer_mensaje_de_instancia("/home/ana", {"/usr/bin/quillora", "-x", "dos tres"}),
      "/home/ana\0\0/usr/bin/quillora\0-x\0dos tres"s);
  struct Caso {
    std::string carpeta;
    std::vector<std::string> args;
  };
  const Caso casos[] = {{"/home/ana", {"/usr/bin/quillora", "-x", "dos tres"}},
                        {"", {"quillora"}},
                        {"/ñandú/", {"q", "", "", "é"}},
                        {"/x", {"q", "con\nsalto"}}};
  for (const auto& c : casos) {
    auto m = kit::leer_mensaje_de_instancia(kit::componer_mensaje_de_instancia(c.carpeta, c.args));
    ASSERT_TRUE(m) << c.carpeta;
    EXPECT_EQ(m->carpeta, c.carpeta);
    EXPECT_EQ(m->argumentos, c.args);
  }
  for (const std::string& malo : {""s, "/x"s, "/x\0"s, "/x\0y\0z"s}) {
    EXPECT_FALSE(kit::leer_mensaje_de_instancia(malo)) << malo.size();
  }
  std::string grande = "/x"s + "\0\0"s + std::string(kit::MAXIMO_MENSAJE_DE_INSTANCIA, 'a');
  EXPECT_FALSE(kit::leer_mensaje_de_instancia(grande));
}

// ----------------------------------------------------- the private folder

TEST(CarpetaPrivada, SoloUnaCarpetaRealNuestraYCerrada) {
  Carpeta t;
  const uid_t yo = ::geteuid();
  EXPECT_TRUE(kit::comprobar_carpeta_privada(t.ruta, yo));

  fs::path abierta = t.ruta / "abierta";
  fs::create_directory(abierta);
  ::chmod(abierta.c_str(), 0755);
  EXPECT_FALSE(kit::comprobar_carpeta_privada(abierta, yo));
  ::chmod(abierta.c_str(), 0710);
  EXPECT_FALSE(kit::comprobar_carpeta_privada(abierta, yo));

  fs::path cerrada = t.ruta / "cerrada";
  fs::create_directory(cerrada);
  ::chmod(cerrada.c_str(), 0700);
  fs::create_directory_symlink(cerrada, t.ruta / "enlace");
  EXPECT_TRUE(kit::comprobar_carpeta_privada(cerrada, yo));
  EXPECT_FALSE(kit::comprobar_carpeta_privada(t.ruta / "enlace", yo));
  EXPECT_FALSE(kit::comprobar_carpeta_privada(t.ruta / "no-existe", yo));
  { std::ofstream(t.ruta / "archivo") << "x"; }
  EXPECT_FALSE(kit::comprobar_carpeta_privada(t.ruta / "archivo", yo));
  EXPECT_FALSE(kit::comprobar_carpeta_privada(cerrada, yo + 1));
}

TEST(CarpetaPrivada, XdgRuntimeDirSoloSiEsPrivada) {
  Carpeta t;
  const char* antes = std::getenv("XDG_RUNTIME_DIR");
  std::string guardado = antes ? antes : "";
  ::setenv("XDG_RUNTIME_DIR", t.ruta.c_str(), 1);
  auto c = kit::carpeta_de_instancia();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, t.ruta);

  ::chmod(t.ruta.c_str(), 0755);
  c = kit::carpeta_de_instancia();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, fs::path("/tmp/quillora-" + std::to_string(::geteuid())));
  EXPECT_TRUE(kit::comprobar_carpeta_privada(*c, ::geteuid()));
  if (antes) {
    ::setenv("XDG_RUNTIME_DIR", guardado.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// ------------------------------------------------------------ hand-over

TEST(InstanciaUnica, LaSegundaEntregaYTerminaConCeroYLaPrimeraTraeMain) {
  Carpeta t;
  Primera primera(t.ruta);
  ASSERT_TRUE(primera.app->crear_ventana(quillora::ventana_principal("https://a.example").value()));
  auto main = primera.app->ventana_simulada("main");
  main->minimizar();
  ASSERT_TRUE(main->ocultar());
  primera.app->limpiar_registro();

  ASSERT_TRUE(primera.preparar());
  EXPECT_FALSE(primera.entrego);
  struct stat st {};
  ASSERT_EQ(::lstat(t.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  fs::path trabajo = t.ruta / "trabajo con espacio";
  fs::create_directory(trabajo);
  EXPECT_EQ(
      lanzar("segunda", t.ruta, trabajo, {"/opt/quillora/quillora", "--abrir", "dos tres", ""}), 0);
  ASSERT_TRUE(primera.oido.esperar(1));
  {
    std::lock_guard l(primera.oido.m);
    EXPECT_EQ(primera.oido.mensajes[0].carpeta, trabajo.string());
    EXPECT_EQ(primera.oido.mensajes[0].argumentos,
              (std::vector<std::string>{"/opt/quillora/quillora", "--abrir", "dos tres", ""}));
  }
  EXPECT_FALSE(main->minimizada());
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(main->enfocada());
  EXPECT_EQ(primera.app->cambios(),
            (std::vector<std::string>{"main.desminimizar()", "main.mostrar()", "main.enfocar()"}));

  // Every later launch is heard too.
  EXPECT_EQ(lanzar("segunda", t.ruta, t.ruta, {"quillora"}), 0);
  ASSERT_TRUE(primera.oido.esperar(2));
}

TEST(InstanciaUnica, SinVentanaMainLaSegundaTambienTerminaConCero) {
  Carpeta t;
  Primera primera(t.ruta);
  ASSERT_TRUE(primera.preparar());
  EXPECT_EQ(lanzar("segunda", t.ruta, t.ruta, {"quillora"}), 0);
  ASSERT_TRUE(primera.oido.esperar(1));
  EXPECT_TRUE(primera.app->cambios().empty());
}

TEST(InstanciaUnica, UnSocketAbandonadoSeReemplaza) {
  Carpeta t;
  {
    // Bound, never listened on, and left behind as after a crash.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un dir{};
    dir.sun_family = AF_UNIX;
    std::strcpy(dir.sun_path, t.socket().c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
    ::close(s);
  }
  ASSERT_EQ(conectar(t.socket()), -1);  // nobody listens there
  Primera primera(t.ruta);
  ASSERT_TRUE(primera.preparar());
  EXPECT_FALSE(primera.entrego);
  EXPECT_EQ(lanzar("segunda", t.ruta, t.ruta, {"quillora"}), 0);
  EXPECT_TRUE(primera.oido.esperar(1));
}

TEST(InstanciaUnica, ElSocketSeQuitaAlTerminar) {
  Carpeta t;
  {
    Primera primera(t.ruta);
    ASSERT_TRUE(primera.preparar());
    ASSERT_TRUE(fs::exists(t.socket()));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.socket())));
  // A whole process that ends through exit().
  EXPECT_EQ(lanzar("primera", t.ruta, t.ruta, {"quillora"}), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.socket())));
}

TEST(InstanciaUnica, LaSegundaEnElMismoProcesoEntrega) {
  Carpeta t;
  Primera primera(t.ruta);
  ASSERT_TRUE(primera.preparar());
  Primera segunda(t.ruta);
  ASSERT_TRUE(segunda.preparar());
  EXPECT_TRUE(segunda.entrego);
  ASSERT_TRUE(primera.oido.esperar(1));
  std::lock_guard l(primera.oido.m);
  EXPECT_EQ(primera.oido.mensajes[0].carpeta, fs::current_path().string());
}

TEST(InstanciaUnica, MensajesMalosOLentosNoParanAlOyente) {
  Carpeta t;
  Primera primera(t.ruta, std::chrono::milliseconds(200));
  ASSERT_TRUE(primera.preparar());
  using namespace std::string_literals;
  // Too big, without the separator, and one that never ends.
  int grande = conectar(t.socket());
  ASSERT_GE(grande, 0);
  std::string datos = "/x\0\0"s + std::string(kit::MAXIMO_MENSAJE_DE_INSTANCIA + 10, 'a');
  (void)::send(grande, datos.data(), datos.size(), MSG_NOSIGNAL);
  ::close(grande);
  int sin_separador = conectar(t.socket());
  (void)::send(sin_separador, "/x", 2, MSG_NOSIGNAL);
  ::close(sin_separador);
  int callada = conectar(t.socket());
  ASSERT_GE(callada, 0);
  EXPECT_EQ(lanzar("segunda", t.ruta, t.ruta, {"quillora", "buena"}), 0);
  ASSERT_TRUE(primera.oido.esperar(1));
  ::close(callada);
  std::lock_guard l(primera.oido.m);
  ASSERT_EQ(primera.oido.mensajes.size(), 1u);
  EXPECT_EQ(primera.oido.mensajes[0].argumentos, (std::vector<std::string>{"quillora", "buena"}));
}

TEST(InstanciaUnica, SinCarpetaPrivadaNoHayGuardiaPeroElProgramaSigue) {
  Carpeta t;
  ::chmod(t.ruta.c_str(), 0755);
  Primera primera(t.ruta);
  EXPECT_TRUE(primera.preparar());
  EXPECT_FALSE(primera.entrego);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.socket())));
}

TEST(InstanciaUnica, UnArchivoQueNoEsUnSocketSeDejaEnPaz) {
  Carpeta t;
  { std::ofstream(t.socket()) << "no soy un socket"; }
  Primera primera(t.ruta);
  EXPECT_TRUE(primera.preparar());
  EXPECT_FALSE(primera.entrego);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.socket())));
}

// ------------------------------------------------- other users (as root)

TEST(InstanciaUnica, UnSocketDeOtroUsuarioNoSeTocaNiSeUsa) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a socket to another user";
  Carpeta t;
  // Someone else's live listener at the socket's path.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  std::strcpy(dir.sun_path, t.socket().c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  ASSERT_EQ(::chown(t.socket().c_str(), 65534, 65534), 0);
  struct stat antes {};
  ASSERT_EQ(::lstat(t.socket().c_str(), &antes), 0);

  Primera primera(t.ruta);
  EXPECT_TRUE(primera.preparar());
  EXPECT_FALSE(primera.entrego);  // nothing handed to it
  struct stat despues {};
  ASSERT_EQ(::lstat(t.socket().c_str(), &despues), 0);
  EXPECT_EQ(antes.st_ino, despues.st_ino);  // neither removed nor replaced
  EXPECT_EQ(despues.st_uid, 65534u);
  // It was never even connected to.
  pollfd p{s, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(s);

  // The same file left behind with no listener is not "stale" for us.
  Primera otra(t.ruta);
  EXPECT_TRUE(otra.preparar());
  ASSERT_EQ(::lstat(t.socket().c_str(), &despues), 0);
  EXPECT_EQ(antes.st_ino, despues.st_ino);
}

TEST(InstanciaUnica, ElUsuarioDelParEsElDelOtroProceso) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Carpeta t;
  ::chmod(t.ruta.c_str(), 0755);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  std::strcpy(dir.sun_path, t.socket().c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0);
  ::chmod(t.socket().c_str(), 0777);
  ASSERT_EQ(::listen(s, 4), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) ::_exit(2);
    char b;
    (void)::read(c, &b, 1);  // until the other end closes
    ::_exit(0);
  }
  int conexion = ::accept(s, nullptr, nullptr);
  ASSERT_GE(conexion, 0);
  auto suyo = kit::usuario_del_par(conexion);
  ASSERT_TRUE(suyo) << suyo.error();
  EXPECT_EQ(*suyo, 65534u);
  ::close(conexion);
  int estado = 0;
  ::waitpid(pid, &estado, 0);
  EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);

  int a[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  EXPECT_EQ(kit::usuario_del_par(a[0]).value(), ::geteuid());
  ::close(a[0]);
  ::close(a[1]);
  ::close(s);
}

}  // namespace
