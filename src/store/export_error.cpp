/*
 * Turns an export error into its display text by switching on the kind; each case reads only the
 * fields its sentence needs and ignores the rest.
 */
#include "store/export_error.h"

#include <fmt/format.h>

namespace orlin::store {

std::string ExportError::display() const {
  switch (kind) {
    case Kind::AccountIdEmpty:
      return "account id is empty";
    case Kind::FolderKeyEmpty:
      return "folder key is empty";
    case Kind::NoLocalAccount:
      return "no local account " + id;
    case Kind::Unreadable:
      return "message " + id + " is unreadable: " + text;
    case Kind::StoreUnavailable:
      return "store unavailable: " + text;
    case Kind::Plain:
      return text;
    case Kind::Cancelled:
      return fmt::format("export cancelled after {} messages", count);
    case Kind::WriteFailed:
      return "export write failed: " + text;
  }
  // Reached only when kind holds a value outside the named enumerators.
  return text;
}

}  // namespace orlin::store
