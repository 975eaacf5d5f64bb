// Buffers of hundreds of megabytes. The first touch of fresh memory costs a
// page fault for every 4 KiB, and filling such a buffer is mostly those
// faults (on a virtual machine a few milliseconds for each megabyte). Huge
// pages make it one fault for every 2 MiB.
#pragma once

#include <cstddef>
#include <string>

namespace kit {

// Gives `texto` the length `largo` without writing its bytes: the caller
// writes every one of them before anything reads it. A big buffer asks the
// kernel for huge pages; where it cannot have them nothing changes.
void reservar_sin_escribir(std::string& texto, size_t largo);

// Takes the page faults of [inicio, inicio + largo) now, on this thread,
// without writing a byte: another thread may be writing there meanwhile.
// Where the kernel cannot, nothing happens.
void tocar_de_antemano(char* inicio, size_t largo);

}  // namespace kit
