// Calls in pieces that reach the program and are never finished: from the
// panel under the name that skips the gate, from a sandboxed frame of the
// panel's own address (which WebKit's content rules cannot tell apart) with
// the key as if stolen, and from a frame that goes away. None may take the
// program's memory or the panel's room for its own calls.
// con el programa
// con la red de prueba
#include "marcos_hostiles.hpp"

namespace {

// Eight first pieces, of calls that each declare `total` bytes; the
// answers' statuses and texts, each kind once.
std::string primeras_piezas(const std::string& clave, const std::string& comando,
                            const std::string& total, const std::string& prefijo) {
  // At the channel's address of this launch, as if its path segment had
  // leaked with the key: what the channel itself must bound.
  return con(con(con(con(con(con(R"(
    const pieza = new Uint8Array(@PIEZA@);
    const r = await Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map(i =>
      fetch('@BASE@?' + encodeURIComponent('@COMANDO@'), {method: 'POST', body: pieza,
            headers: {'Content-Type': 'application/json', 'Quillora-Clave': '@CLAVE@',
                      'Quillora-Trozo': '@PREFIJO@' + i + ' 0 ' + Math.ceil(@TOTAL@ / @PIEZA@) + ' ' + @TOTAL@}})
        .then(async r => r.status + ' ' + (await r.text()).slice(0, 80), e => 'cortada ' + e.name)));
    return [...new Set(r)].join(' | ');
  )",
                                 "@PIEZA@", std::to_string(kit::canal::TAMANO_DE_TROZO)),
                             "@CLAVE@", clave),
                         "@COMANDO@", comando),
                     "@TOTAL@", total),
                 "@PREFIJO@", prefijo),
             "@BASE@", app()->url_del_canal());
}

// The panel's 10 MiB save, byte for byte.
void el_panel_guarda_diez_mib(kit::Ventana& v) {
  auto descargas = app()->carpeta_de_descargas();
  ASSERT_TRUE(descargas);
  fs::create_directories(*descargas);
  auto r = prueba::llamar_js(v, R"(
    const n = 10 * 1024 * 1024;
    const contenido = new Array(n);
    for (let i = 0; i < n; i++) contenido[i] = (i * 13 + (i >> 9)) & 255;
    return await window.quillora.invoke('guardar_en_descargas', {nombre: 'pendientes.csv', contenido});)");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(*r, "\"pendientes.csv\"");
  std::ifstream f(*descargas / "pendientes.csv", std::ios::binary);
  std::string datos((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(datos.size(), 10u * MIB);
  size_t distintos = 0;
  for (size_t i = 0; i < datos.size(); ++i)
    if (static_cast<unsigned char>(datos[i]) != ((i * 13 + (i >> 9)) & 255)) ++distintos;
  EXPECT_EQ(distintos, 0u);
  f.close();
  fs::remove(*descargas / "pendientes.csv");
}

}  // namespace

TEST(LlamadasPendientes, ElNombreExentoNoTomaPiezasNiMemoria) {
  auto v = en_la_portada("main");
  ASSERT_TRUE(v);
  const std::string clave = app()->canal().clave().texto();
  std::string r;
  sin_memoria("the exempt name in pieces", [&] {
    auto a = prueba::llamar_js(
        *v, primeras_piezas(clave, "plataforma:__canal__|traer", "512 * 1024 * 1024",
                            "0123456789abcdef0123456789abcde"));
    r = a.value_or(a.error());
  });
  EXPECT_EQ(r.find("200 "), std::string::npos) << r;
  EXPECT_EQ(app()->canal().llamadas_en_trozos(), 0u) << r;
}

TEST(LlamadasPendientes, UnMarcoAisladoQueRetieneLlamadasNoDejaSinSitioAlPanel) {
  auto v = en_la_portada("main");
  ASSERT_TRUE(v);
  const std::string clave = app()->canal().clave().texto();
  for (const std::string comando : {"plataforma:__canal__|traer", "guardar_en_descargas"}) {
    sin_memoria("held calls", [&] {
      (void)en_marco(
          *v, servidor().base() + "/marco", "allow-scripts",
          primeras_piezas(clave, comando, "100 * 1024 * 1024", "fedcba9876543210fedcba987654321"));
    });
    el_panel_guarda_diez_mib(*v);
  }
}

TEST(LlamadasPendientes, LasDeUnMarcoQueSeVaSeLiberanConElTiempo) {
  auto v = en_la_portada("main");
  ASSERT_TRUE(v);
  const std::string clave = app()->canal().clave().texto();
  reiniciar_pico();
  uint64_t antes = pico();
  // A frame of the panel's own origin starts eight calls and is removed.
  auto r = en_marco(*v, servidor().base() + "/marco", "",
                    primeras_piezas(clave, "guardar_en_descargas", "100 * 1024 * 1024",
                                    "00112233445566778899aabbccddeef"));
  EXPECT_EQ(r, "\"200 null\"");
  EXPECT_EQ(app()->canal().llamadas_en_trozos(), 8u);
  ASSERT_TRUE(prueba::llamar_js(*v, "document.querySelector('iframe').remove(); return 1;"));
  // The idle limit runs on a timer: nothing else arrives meanwhile.
  EXPECT_TRUE(prueba::esperar_hasta([] { return app()->canal().llamadas_en_trozos() == 0; },
                                    std::chrono::seconds(75)));
  uint64_t despues = pico();
  EXPECT_LT(despues - std::min(despues, antes), TECHO_DE_MEMORIA)
      << "from " << antes / MIB << " MiB to " << despues / MIB << " MiB";
}

int main(int argc, char** argv) { return correr_con_el_servidor(argc, argv); }
