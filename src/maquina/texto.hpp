// Unicode text helpers shared by the machine and Downloads modules: lossy
// UTF-8 decoding, white space, case mapping and the character classes a
// cleaned file name keeps.
#pragma once

#include <string>
#include <string_view>

namespace quillora::texto {

// Decodes UTF-8, writing U+FFFD for each maximal invalid subsequence (the
// same replacement a browser makes), and gives the text back as UTF-8.
std::string utf8_con_reemplazo(std::string_view bytes);

// Decodes valid-or-not UTF-8 into scalar values (lossy, as above).
std::u32string a_escalares(std::string_view bytes);
void anadir_utf8(std::string& salida, char32_t c);
std::string a_utf8(std::u32string_view escalares);

// Unicode White_Space.
bool es_blanco(char32_t c);
// Unicode Alphabetic, or a numeric general category (Nd, Nl, No).
bool es_alfabetico_o_numerico(char32_t c);

// Removes Unicode white space from both ends.
std::string recortar(std::string_view s);

// Simple (one-to-one) Unicode case mapping of each scalar value.
std::string minusculas(std::string_view s);
std::string mayusculas(std::string_view s);

}  // namespace quillora::texto
