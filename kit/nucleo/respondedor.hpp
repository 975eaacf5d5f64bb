// The one answer of a page call.
#pragma once

#include <mutex>
#include <string>

namespace kit {

// Carries exactly one answer back to the page's pending call. Answering
// again does nothing and returns false. Safe from any thread.
class Respondedor {
 public:
  virtual ~Respondedor() = default;
  // `json` is one compact JSON value.
  bool exito(std::string json);
  // `texto` rejects the call; it reaches the page as a JSON string.
  bool error(std::string texto);
  bool respondida() const;
  // Answers tried, the ignored repeats included (a test checks "exactly once").
  int intentos() const;

 protected:
  virtual void enviar(bool exito, std::string contenido) = 0;

 private:
  std::mutex m_;
  bool respondida_ = false;
  int intentos_ = 0;
};

}  // namespace kit
