// A record's fields written once. A record lists its fields in a macro that
// takes one argument, the per-field macro:
//
//   #define VELKOR_SAMPLE_FIELDS(X) X(std::string, name) X(std::optional<std::string>, note)
//
//   struct Sample {
//     VELKOR_FIELDS(VELKOR_SAMPLE_FIELDS)
//   };
//
// A field may give its initial value as a third argument:
//
//   X(SudoMode, sudo, SudoMode::Unavailable)
//
// `VELKOR_FIELDS` declares each member (value-initialised, or from its
// initial value) in listed order, and `visit_fields(visit)` calls
// `visit("name", member)` for each, in the same order. The JSON key is the member's name. The
// writer and reader in util/json/record_io.h build a record's JSON from that one list, so a field
// added to the list is written and read everywhere. A type with a comma in
// it needs an alias first (the preprocessor splits on commas).
//
// `LIST(VELKOR_TAKE_FIELD_)`, in a function template with the parameters
// `From&& from` and `To& to`, sets each listed member of `to` from the one
// of the same name in `from` (moved when `from` is an rvalue): two records
// that list the same fields copy them by name, never by position.
//
// No includes: the struct's header stays light; only the .cpp files that
// write or read the record include record_io.h.
#pragma once

#define VELKOR_DECLARE_FIELD_(type, name, ...) type name{__VA_ARGS__};
#define VELKOR_VISIT_FIELD_(type, name, ...) visit(#name, name);
#define VELKOR_TAKE_FIELD_(type, name, ...) to.name = std::forward<From>(from).name;

#define VELKOR_FIELDS(LIST)                \
  LIST(VELKOR_DECLARE_FIELD_)              \
  template <typename Visit>                \
  void visit_fields(Visit&& visit) const { \
    LIST(VELKOR_VISIT_FIELD_)              \
  }                                        \
  template <typename Visit>                \
  void visit_fields(Visit&& visit) {       \
    LIST(VELKOR_VISIT_FIELD_)              \
  }
