// The device identifier: SHA-256 of the build's prefix, the platform UUID
// and the first real hardware address. Computed afresh on every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::equipo {

using Direccion = std::array<uint8_t, 6>;

// The UUID in the I/O registry report (the output of
// `ioreg -rd1 -c IOPlatformExpertDevice`): the first line holding
// "IOPlatformUUID", the text after its last "=", with white space and double
// quotes stripped from both ends. Empty when there is none.
std::string uuid_del_informe(std::string_view salida);

// Runs `ioreg` from the search path `ruta` and reads its UUID. A missing or
// hung tool (past `limite` it is killed) gives the empty text.
std::string uuid_de_la_plataforma(std::string_view ruta,
                                  std::chrono::milliseconds limite = std::chrono::seconds(5));

// A BSD link-layer address record (sockaddr_dl: length, family, index(2),
// type, name length, address length, selector length, data[12]). Gives the
// six bytes that follow the interface name when the record qualifies; the
// caller still passes over an all-zero address.
inline constexpr uint8_t familia_de_enlace_bsd = 18;  // AF_LINK
std::optional<Direccion> direccion_de_registro_de_enlace(std::span<const uint8_t> registro);
// The first qualifying record of a list whose address is not all zero.
std::optional<Direccion> primera_direccion_de_registros(
    const std::vector<std::vector<uint8_t>>& registros);

// This system's interfaces, in the system's order: the first six-byte
// hardware address that is not all zero.
std::optional<Direccion> direccion_de_hardware();

// "AA:BB:0C:..." in upper case.
std::string texto_de_direccion(const Direccion& d);

// The answer from the two parts: empty when both are, else the lower-case
// hexadecimal SHA-256 of prefix + trimmed lower-cased UUID + "|" +
// lower-cased address text.
std::string identificador(std::string_view prefijo, std::string_view uuid,
                          std::string_view texto_de_direccion);

// Everything above, on this computer, with the build's prefix.
std::string id_de_este_equipo();

}  // namespace quillora::equipo
