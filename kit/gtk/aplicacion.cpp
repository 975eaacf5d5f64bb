// The application on GTK: the loop, the window registry, monitors, folders,
// process control, and building and running (kit/plataforma.hpp).
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kit/actualizador/actualizador.hpp"
#include "kit/base/formato.hpp"
#include "kit/canal/canal.hpp"
#include "kit/complementos/instancia_unica.hpp"
#include "kit/gtk/gtk.hpp"
#include "kit/gtk/instalaciones_gtk.hpp"
#include "kit/gtk/objetos.hpp"
#include "kit/nucleo/programa.hpp"
#include "kit/plataforma.hpp"

namespace kit::gtk {

namespace fs = std::filesystem;

int32_t a_fisico(double logico, double escala) {
  return static_cast<int32_t>(std::lround(logico * escala));
}

namespace {

// Written when the X server goes away, with the product's name.
std::string linea_de_pantalla_perdida;

// Xlib calls this when the connection to the X server breaks, and the
// process must end in it. GDK's own handler ends with status 1 and, at
// most, a debugging message; the user gets one plain line instead. exit()
// would run the handlers of libraries that still talk to the lost display,
// so only the socket files are removed, as a normal exit does.
int al_perder_la_pantalla(Display*) {
  const std::string& l = linea_de_pantalla_perdida;
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, l.data(), l.size());
  retirar_sockets_de_instancia();
  ::_exit(1);
}

// What the loop does with work handed to it.
gboolean correr_trabajo(gpointer datos) {
  (*static_cast<std::function<void()>*>(datos))();
  return G_SOURCE_REMOVE;
}
void soltar_trabajo(gpointer datos) { delete static_cast<std::function<void()>*>(datos); }

}  // namespace

AplicacionGtk::AplicacionGtk()
    : hilo_del_bucle_(std::this_thread::get_id()), ejecutor_(new Ejecutor()) {}

AplicacionGtk::~AplicacionGtk() = default;

std::shared_ptr<AplicacionGtk> AplicacionGtk::nueva() {
  return std::shared_ptr<AplicacionGtk>(new AplicacionGtk());
}

Resultado<void> AplicacionGtk::iniciar_plataforma() {
  // Window placement needs X11, so a Wayland session runs us on XWayland
  // (global shortcuts there go through the desktop portal, atajos_portal.cpp).
  setenv("GDK_BACKEND", "x11", 0);
  // The windows' WM_CLASS name, which no argv gives GTK here.
  if (!g_get_prgname() && !contexto()->paquete.nombre_interno.empty())
    g_set_prgname(contexto()->paquete.nombre_interno.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(
        std::string("failed to initialize GTK: cannot open the X11 display (is DISPLAY set?)"));
  }
  const std::string& nombre = identidad().nombre_de_producto;
  if (!nombre.empty()) {
    g_set_application_name(nombre.c_str());
    gdk_set_program_class(nombre.c_str());
  }
  // After GDK has set its own (when it opened the display); for every
  // display of the process, the shortcuts' own included.
  linea_de_pantalla_perdida = formatear("{} se cerró: se perdió la conexión con la pantalla\n",
                                        nombre.empty() ? std::string("El programa") : nombre);
  XSetIOErrorHandler(al_perder_la_pantalla);
  atajos_ = servicio_de_atajos(*this);
  return preparar_web();
}

std::shared_ptr<ExtensionDelToolkit> AplicacionGtk::extension() { return extension_gtk(); }

// ------------------------------------------------------------------- loop

void AplicacionGtk::en_el_bucle(std::function<void()> trabajo) {
  // An idle source (not g_main_context_invoke): from another thread before
  // the loop runs, invoke would run the work right there.
  g_idle_add_full(G_PRIORITY_DEFAULT, correr_trabajo, new std::function<void()>(std::move(trabajo)),
                  soltar_trabajo);
}

void AplicacionGtk::en_el_bucle_tras(std::chrono::milliseconds espera,
                                     std::function<void()> trabajo) {
  auto ms = std::clamp<std::chrono::milliseconds::rep>(espera.count(), 0, G_MAXUINT);
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), correr_trabajo,
                     new std::function<void()>(std::move(trabajo)), soltar_trabajo);
}

bool AplicacionGtk::en_hilo_del_bucle() const {
  return std::this_thread::get_id() == hilo_del_bucle_;
}

// ---------------------------------------------------------------- windows

Resultado<std::shared_ptr<Ventana>> AplicacionGtk::construir_ventana(
    const AjustesDeVentana& ajustes) {
  auto yo = std::static_pointer_cast<AplicacionGtk>(shared_from_this());
  return en_el_bucle_y_esperar([this, yo, ajustes]() -> Resultado<std::shared_ptr<Ventana>> {
    auto v = std::make_shared<VentanaGtk>(yo, ajustes.etiqueta);
    WebKitWebContext* ctx = ajustes.incognito ? contexto_efimero_ : contexto_web_;
    WebKitUserContentManager* contenido = contenido_para(ajustes.etiqueta);
    auto r = v->construir(ajustes, ctx, contenido);
    g_object_unref(contenido);  // the web view holds it
    if (!r) return pasar_error(r);
    return std::shared_ptr<Ventana>(v);
  });
}

void AplicacionGtk::olvidar_ventana(const std::string& etiqueta, const VentanaGtk* ventana) {
  bool ninguna = AplicacionComun::olvidar_ventana(etiqueta, ventana);
  // As on other desktops' toolkits: closing the last window ends the program.
  if (ninguna && corriendo_.load()) salir(0);
}

// --------------------------------------------------------------- monitors

Resultado<std::vector<Monitor>> AplicacionGtk::monitores() {
  return en_el_bucle_y_esperar([]() -> Resultado<std::vector<Monitor>> {
    if (!gdk_display_get_default()) return std::unexpected(std::string("no display"));
    return monitores_en_el_bucle();
  });
}

Resultado<std::optional<Monitor>> AplicacionGtk::monitor_principal() {
  return en_el_bucle_y_esperar([]() -> Resultado<std::optional<Monitor>> {
    if (!gdk_display_get_default()) return std::unexpected(std::string("no display"));
    return monitor_principal_en_el_bucle();
  });
}

// ---------------------------------------------------------------- folders

Resultado<fs::path> AplicacionGtk::carpeta_de_datos() {
  return carpeta_xdg("XDG_DATA_HOME", ".local/share", contexto()->identidad.identificador);
}

Resultado<fs::path> AplicacionGtk::carpeta_de_registros() {
  return carpeta_xdg("XDG_STATE_HOME", ".local/state", contexto()->identidad.identificador);
}

std::optional<fs::path> AplicacionGtk::carpeta_personal() { return carpeta_personal_del_usuario(); }

Resultado<fs::path> AplicacionGtk::carpeta_de_descargas() {
  return carpeta_de_descargas_del_usuario();
}

// -------------------------------------------------------- process control

void AplicacionGtk::salir(int estado) {
  auto yo = shared_from_this();
  en_el_bucle([this, yo, estado] {
    estado_de_salida_ = estado;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

Resultado<void> AplicacionGtk::reiniciar() {
  const auto& programa = kit::programa_en_ejecucion();
  if (programa.empty() || access(programa.c_str(), X_OK) != 0) {
    return std::unexpected(formatear("cannot restart: the program file is not available"));
  }
  auto yo = shared_from_this();
  en_el_bucle([this, yo] {
    reiniciar_al_salir_ = true;
    estado_de_salida_ = 0;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
  return {};
}

namespace {

std::vector<std::string> linea_de_ordenes() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string todo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> r;
  size_t i = 0;
  while (i < todo.size()) {
    size_t fin = todo.find('\0', i);
    if (fin == std::string::npos) fin = todo.size();
    r.push_back(todo.substr(i, fin - i));
    i = fin + 1;
  }
  return r;
}

// The new image must not inherit our descriptors: a listening socket left
// open would answer the new instance's own single-instance check.
void cerrar_al_reemplazar() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    if (fd > 2) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

[[noreturn]] void fallo_al_preparar(const std::string& descripcion) {
  std::fprintf(stderr, "Failed to setup app: %s\n", descripcion.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

int AplicacionGtk::correr_bucle() {
  if (!en_hilo_del_bucle())
    fallo_al_preparar("the loop must run on the thread that built the application");
  auto yo = std::static_pointer_cast<AplicacionGtk>(shared_from_this());
  en_el_bucle([this, yo] { al_estar_listo(); });
  corriendo_ = true;
  gtk_main();
  corriendo_ = false;
  terminado_ = true;
  if (reiniciar_al_salir_) {
    std::vector<std::string> args = linea_de_ordenes();
    if (args.empty()) args.push_back(contexto()->paquete.nombre_interno);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    cerrar_al_reemplazar();
    // The path read at start-up, not /proc/self/exe: after an update the
    // link names the old, replaced file, and the restart must run the new one.
    execv(kit::programa_en_ejecucion().c_str(), argv.data());
    std::fprintf(stderr, "could not restart: %s\n", std::strerror(errno));
    return 1;
  }
  return estado_de_salida_;
}

}  // namespace kit::gtk

namespace kit {

Resultado<std::shared_ptr<Aplicacion>> construir_aplicacion(Constructor&& constructor,
                                                            Contexto&& contexto) {
  return construir(std::move(constructor), std::move(contexto),
                   [](const Contexto&) { return gtk::AplicacionGtk::nueva(); });
}

}  // namespace kit
