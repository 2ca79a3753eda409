/*
 * Builds errors by changing one part and moving the whole out, and searches a chain from the
 * outermost error through its causes.
 */
#include "platform/error.h"

namespace morvak {

Error Error::WithKind(std::string domain, std::string kind) const& {
  Error copy = *this;
  // The move selects the && overload; called on the plain name, this function would call itself
  // without end.
  return std::move(copy).WithKind(std::move(domain), std::move(kind));
}

Error Error::WithKind(std::string domain, std::string kind) && {
  domain_ = std::move(domain);
  kind_ = std::move(kind);
  return std::move(*this);
}

Error Error::WithCause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

Error Error::WithAt(std::int64_t at) && {
  at_ = at;
  return std::move(*this);
}

const Error* Error::Find(std::string_view domain) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->domain_ == domain) return e;
  }
  return nullptr;
}

bool Error::Is(std::string_view domain, std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Both must match on the same error; a matching domain with another kind does not end the
    // search.
    if (e->domain_ == domain && e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace morvak
