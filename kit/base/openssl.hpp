// OpenSSL set up once for the whole process, without its clean-up at exit.
#pragma once

namespace kit {

// Any code that calls OpenSSL (or libcurl, which calls it) calls this first.
// OpenSSL otherwise registers its clean-up with atexit on first use, and that
// clean-up frees what a detached thread still ending (a blocking job done a
// moment before) touches as its thread-local state goes: a double free or a
// crash at exit. The process is ending anyway; its memory goes with it.
void preparar_openssl();

}  // namespace kit
