#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ajustes.hpp"
#include "src/main/comandos.hpp"
#include "src/maquina/equipo.hpp"
#include "src/maquina/proceso.hpp"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

struct Carpeta {
  fs::path ruta;
  Carpeta() {
    std::string plantilla = (fs::temp_directory_path() / "equipo-XXXXXX").string();
    ruta = ::mkdtemp(plantilla.data());
  }
  ~Carpeta() { fs::remove_all(ruta); }
  // A shell script; `cuerpo` follows the #! line.
  fs::path guion(const std::string& nombre, const std::string& cuerpo) const {
    fs::path p = ruta / nombre;
    std::ofstream(p) << "#!/bin/sh\n" << cuerpo;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

std::string leer(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Capturador : kit::Respondedor {
  std::vector<std::pair<bool, std::string>> respuestas;
  void enviar(bool exito, std::string contenido) override {
    respuestas.emplace_back(exito, std::move(contenido));
  }
};

}  // namespace

TEST(InformeDelRegistro, TomaElUuidDeLaPrimeraLineaQueLoNombra) {
  struct Caso {
    std::string informe;
    std::string uuid;
  };
  const Caso casos[] = {
      {"+-o Mac  <class IOPlatformExpertDevice>\n"
       "    \"IOPlatformSerialNumber\" = \"C02XX\"\n"
       "    \"IOPlatformUUID\" = \"ABCDEF01-2345-6789-ABCD-EF0123456789\"\n",
       "ABCDEF01-2345-6789-ABCD-EF0123456789"},
      // Only the text after the last "=" counts.
      {"  \"IOPlatformUUID\" = \"uno\" = \"DOS-2\"  \n", "DOS-2"},
      // The first such line wins, even when its value is empty.
      {"\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\" = \"TARDE\"\n", ""},
      // Without "=" the whole line is the value.
      {"IOPlatformUUID\n", "IOPlatformUUID"},
      // A carriage return is white space; tabs and no-break spaces too.
      {"\"IOPlatformUUID\" =\t\"X-1\"\r\n", "X-1"},
      {"\"IOPlatformUUID\" = \xC2\xA0\"Y-2\"\xC2\xA0", "Y-2"},
      // Invalid bytes become U+FFFD before anything else.
      {"\"IOPlatformUUID\" = \"A\xFF" "B\"\n", "A\xEF\xBF\xBD" "B"},
      {"\"IOPlatformSerialNumber\" = \"C02XX\"\n", ""},
      {"", ""},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(equipo::uuid_del_informe(c.informe), c.uuid) << c.informe;
  }
}

TEST(InformeDelRegistro, EjecutaIoregDeLaRutaDeBusqueda) {
  Carpeta vacia, con_ioreg;
  fs::path argumentos = con_ioreg.ruta / "argumentos";
  // Writes a lot to standard error first: it must be drained, not block.
  con_ioreg.guion("ioreg",
                  "echo \"$@\" > '" + argumentos.string() + "'\n"
                  "head -c 300000 /dev/zero >&2\n"
                  "cat > '" + (con_ioreg.ruta / "entrada").string() + "'\n"
                  "echo '  \"IOPlatformUUID\" = \"ABCDEF01-2345-6789-ABCD-EF0123456789\"'\n"
                  "exit 3\n");
  std::string ruta = "relativa:" + vacia.ruta.string() + "::" + con_ioreg.ruta.string();
  EXPECT_EQ(equipo::uuid_de_la_plataforma(ruta), "ABCDEF01-2345-6789-ABCD-EF0123456789");
  EXPECT_EQ(leer(argumentos), "-rd1 -c IOPlatformExpertDevice\n");
  EXPECT_EQ(leer(con_ioreg.ruta / "entrada"), "") << "standard input is connected to nothing";

  EXPECT_EQ(equipo::uuid_de_la_plataforma(vacia.ruta.string()), "");
  EXPECT_EQ(equipo::uuid_de_la_plataforma(""), "");

  // A file that is not executable is not a program.
  Carpeta sin_permiso;
  std::ofstream(sin_permiso.ruta / "ioreg") << "#!/bin/sh\necho '\"IOPlatformUUID\" = \"NO\"'\n";
  EXPECT_EQ(equipo::uuid_de_la_plataforma(sin_permiso.ruta.string()), "");
}

TEST(InformeDelRegistro, UnIoregColgadoSeMataAlLimite) {
  Carpeta c;
  c.guion("ioreg", "echo '\"IOPlatformUUID\" = \"TARDE\"'\nexec sleep 30\n");
  auto antes = std::chrono::steady_clock::now();
  EXPECT_EQ(equipo::uuid_de_la_plataforma(c.ruta.string(), std::chrono::milliseconds(300)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(10));

  // One that closes its output but does not end is bound by the same limit.
  Carpeta d;
  d.guion("ioreg", "echo '\"IOPlatformUUID\" = \"TARDE\"'\nexec sleep 30 >/dev/null 2>&1\n");
  EXPECT_EQ(equipo::uuid_de_la_plataforma(d.ruta.string(), std::chrono::milliseconds(300)), "");
}

namespace {

std::vector<uint8_t> registro(uint8_t nlen, uint8_t alen, std::vector<uint8_t> datos,
                              uint8_t largo = 20, uint8_t familia = equipo::familia_de_enlace_bsd) {
  std::vector<uint8_t> r = {largo, familia, 1, 0, 6, nlen, alen, 0};
  datos.resize(12, 0);
  r.insert(r.end(), datos.begin(), datos.end());
  return r;
}

const std::vector<uint8_t> con_nombre_en0 = {'e', 'n', '0', 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

}  // namespace

TEST(RegistrosDeEnlace, SoloCuentanLosQuePasanTodasLasPruebas) {
  // The address follows the name inside the data area.
  auto d = equipo::direccion_de_registro_de_enlace(registro(3, 6, con_nombre_en0));
  ASSERT_TRUE(d);
  EXPECT_EQ(equipo::texto_de_direccion(*d), "0A:1B:2C:3D:4E:5F");

  struct Caso {
    const char* que;
    std::vector<uint8_t> registro;
  };
  const Caso rechazados[] = {
      {"zero-length address", registro(3, 0, con_nombre_en0)},
      {"name plus address fill the data area", registro(6, 6, {'b', 'r', 'i', 'd', 'g', 'e', 1, 2, 3, 4, 5, 6})},
      {"name longer than six bytes", registro(7, 1, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 1, 2, 3, 4})},
      {"record shorter than 20 bytes", [] {
         auto r = registro(3, 6, con_nombre_en0);
         r.pop_back();
         return r;
       }()},
      {"record length field below 20", registro(3, 6, con_nombre_en0, 19)},
      {"not a link-layer record", registro(3, 6, con_nombre_en0, 20, 2)},
  };
  for (const auto& c : rechazados) {
    EXPECT_FALSE(equipo::direccion_de_registro_de_enlace(c.registro)) << c.que;
  }
  // A six-byte name with a one-byte address still reads six bytes within the area.
  EXPECT_TRUE(equipo::direccion_de_registro_de_enlace(
      registro(6, 1, {'b', 'r', 'i', 'd', 'g', 'e', 1, 2, 3, 4, 5, 6})));
}

TEST(RegistrosDeEnlace, LaPrimeraDireccionQueNoEsCeroGana) {
  const std::vector<std::vector<uint8_t>> lista = {
      registro(3, 6, {'l', 'o', '0'}),                                // all zero
      registro(3, 0, {'g', 'i', 'f', 9, 9, 9, 9, 9, 9}),              // no address at all
      registro(4, 6, {'u', 't', 'u', 'n', 0, 0, 0, 0, 0, 0}),         // all zero
      registro(3, 6, {'e', 'n', '0', 0x02, 0xFC, 0, 0, 0, 1}),        // the one
      registro(3, 6, {'e', 'n', '1', 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}),
  };
  auto d = equipo::primera_direccion_de_registros(lista);
  ASSERT_TRUE(d);
  EXPECT_EQ(equipo::texto_de_direccion(*d), "02:FC:00:00:00:01");
  EXPECT_FALSE(equipo::primera_direccion_de_registros({lista[0], lista[1], lista[2]}));
}

TEST(InterfacesDelSistema, LaPrimeraDireccionDeSeisBytesQueNoEsCero) {
  // The kernel's own view of the links, in interface-index order.
  std::map<int, std::string> por_indice;
  for (const auto& e : fs::directory_iterator("/sys/class/net")) {
    std::string largo = leer(e.path() / "addr_len");
    std::string dir = leer(e.path() / "address");
    if (largo != "6\n" || dir.empty() || dir == "00:00:00:00:00:00\n") continue;
    por_indice[std::stoi(leer(e.path() / "ifindex"))] = dir.substr(0, 17);
  }
  auto d = equipo::direccion_de_hardware();
  if (por_indice.empty()) {
    EXPECT_FALSE(d);
  } else {
    ASSERT_TRUE(d);
    std::string esperado = por_indice.begin()->second;
    for (auto& c : esperado) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(equipo::texto_de_direccion(*d), esperado);
  }
}

TEST(Identificador, ResumeElPrefijoElUuidYLaDireccion) {
  // Known SHA-256 values of the hash inputs.
  EXPECT_EQ(equipo::identificador("quillorae|", " ABCDEF01-2345-6789-ABCD-EF0123456789\n", ""),
            "7b4c2f30d696e4b7365fa51cd50ab23c67c0d62bd09f1d013bd3b4de47d6dd5e");
  std::string solo_direccion = equipo::identificador("quillorae|", "", "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(solo_direccion, "534f2c487a796ae14c45b915e5a390443715fbef3b2d12883b3e1cdc06183b8e");
  EXPECT_NE(equipo::identificador("quillorae|", "X", "0A:1B:2C:3D:4E:5F"), solo_direccion);
  EXPECT_EQ(equipo::identificador("quillorae|", "", ""), "");
  EXPECT_EQ(equipo::identificador("quillorae|", " \t ", ""), "");
}

TEST(Identificador, ElComandoRespondeElMismoTextoCadaVez) {
  Carpeta c;
  c.guion("ioreg", "echo '    \"IOPlatformUUID\" = \"ABCDEF01-2345-6789-ABCD-EF0123456789\"'\n");
  std::string antes = proceso::ruta_de_busqueda();
  ::setenv("PATH", c.ruta.string().c_str(), 1);

  auto d = equipo::direccion_de_hardware();
  std::string esperado =
      equipo::identificador(ajustes::prefijo_de_id, "ABCDEF01-2345-6789-ABCD-EF0123456789",
                            d ? equipo::texto_de_direccion(*d) : "");
  ASSERT_EQ(esperado.size(), 64u);
  for (int i = 0; i < 2; ++i) {
    auto r = std::make_shared<Capturador>();
    kit::Llamada llamada{.comando = "id_del_equipo", .carga = kit::CargaJson{"[1]"}, .respuesta = r};
    id_del_equipo(std::move(llamada));
    ASSERT_EQ(r->respuestas.size(), 1u);
    EXPECT_TRUE(r->respuestas[0].first);
    EXPECT_EQ(r->respuestas[0].second, "\"" + esperado + "\"");
  }
  ::setenv("PATH", antes.c_str(), 1);
}
