// The configuration compiled into the program: identity, window "main",
// bundle and updater settings, the default icon, and the application
// context built from all of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/contexto.hpp"
#include "kit/kit.hpp"

namespace quillora {

inline constexpr std::string_view NOMBRE_DE_PRODUCTO = "Quillora";
inline constexpr std::string_view VERSION_DE_LA_APLICACION = "0.6.2";
inline constexpr std::string_view IDENTIFICADOR_DE_PAQUETE = "com.brenwick.quillora";
inline constexpr std::string_view AUTORES = "Brenwick";
inline constexpr std::string_view DESCRIPCION = "Quillora — panel de Brenwick para TikTok Live";
inline constexpr std::string_view NOMBRE_INTERNO = "quillora";
// Window "main" only; the other windows keep the web view's own. Its "1.0"
// does not follow the program's version.
inline constexpr std::string_view AGENTE_DE_USUARIO =
    "Mozilla/5.0 QuilloraEscritorio/1.0 (aplicación instalada de Quillora)";
inline constexpr std::string_view CARPETA_DE_FRONTEND = "carga";
inline constexpr std::string_view RUTA_DE_ACTUALIZACION =
    "/api/escritorio/actualizacion/{{target}}/{{arch}}/{{current_version}}";
inline constexpr kit::ColorRgba COLOR_DE_FONDO{8, 8, 12, 255};

kit::Identidad identidad();

// "major.minor.patch", optionally "-pre" and "+build" (semantic versioning:
// no leading zeros, dot-separated non-empty identifiers).
kit::Resultado<kit::VersionSemantica> leer_version_semantica(std::string_view texto);
kit::Resultado<kit::InformacionDePaquete> informacion_de_paquete();

// Window "main": the service's panel at `origen` + "/".
kit::Resultado<kit::AjustesDeVentana> ventana_principal(std::string_view origen);
kit::AjustesDePaquete ajustes_de_paquete();

// The "updater" plug-in settings as compact JSON, for the given origin and
// public key.
std::string ajustes_del_actualizador(std::string_view origen, std::string_view clave_publica);

// The default window icon, 32x32 RGBA; dibujar_icono draws the same picture
// at any square size (the bundle's larger icon files come from it).
kit::Icono dibujar_icono(uint32_t lado);
kit::Icono icono_predeterminado();

// Built once at start-up, on the configuration thread. A malformed build
// setting makes it fail.
kit::Resultado<kit::Contexto> generar_contexto(
    std::shared_ptr<const kit::TablaDeRecursos> recursos);

}  // namespace quillora
