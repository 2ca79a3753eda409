// Structure descriptions in one line. Placed in the public part of a
// structure's body, MORVAK_JSON names the structure and then each member
// once:
//
//   struct SecretRef {
//     std::string provider;
//     std::string path;
//     MORVAK_JSON(SecretRef, provider, path)
//   };
//
// It declares the static json_schema() that the strict reader, the canonical
// encoder and the size counter read (type name "SecretRef", each member
// travelling under its own name, in the listed order), and a friend
// operator== over exactly the listed members, so equality cannot drift from
// what the JSON form carries.
//
// A member whose JSON name differs from its own is written parenthesized,
// (member, "jsonName"), anywhere in the same list:
//
//   struct Sample {
//     std::string a;
//     std::int64_t count = 0;
//     MORVAK_JSON(Sample, (a, "x"), count)  // {"count":0,"x":""}
//   };
//
// Record types use MORVAK_JSON_RECORD(Type), their envelope of apiVersion,
// kind and spec. The list may hold up to 256 members.
#pragma once

#include "delivery/json/jsonschema.h"

// json_schema() is a template (of the structure itself) only so that its
// member table, and the operations of every member type it names, are
// compiled where a structure is read or written, not in every includer.
#define MORVAK_JSON(Type, ...)                                                                         \
  template <class MorvakSelf_ = Type>                                                                 \
  static const ::morvak::delivery::StructSchema<MorvakSelf_>& json_schema() {                         \
    static const ::morvak::delivery::StructSchema<MorvakSelf_> morvak_schema_(                        \
        #Type, {MORVAK_JSON_EACH_(MORVAK_JSON_FIELD_OF_, MorvakSelf_, __VA_ARGS__)});                  \
    return morvak_schema_;                                                                            \
  }                                                                                                   \
  friend bool operator==(const Type& morvak_l_, const Type& morvak_r_) {                              \
    return true MORVAK_JSON_EACH_(MORVAK_JSON_EQUAL_OF_, Type, __VA_ARGS__);                           \
  }

// The envelope every record type carries.
#define MORVAK_JSON_RECORD(Type) MORVAK_JSON(Type, apiVersion, kind, spec)

// Compiled once: at namespace scope after the structures, a header lists
// them with MORVAK_JSON_EXTERN(Type, ...), and its source file with
// MORVAK_JSON_INSTANTIATE(Type, ...). Each listed structure's reading,
// encoding, size counting and answer form are then compiled in that one
// file, and every other file that uses them calls that copy.
#define MORVAK_JSON_EXTERN(...) MORVAK_JSON_EACH_(MORVAK_JSON_EXTERN_OF_, ~, __VA_ARGS__)
#define MORVAK_JSON_INSTANTIATE(...) MORVAK_JSON_EACH_(MORVAK_JSON_INSTANTIATE_OF_, ~, __VA_ARGS__)

// ---- implementation ----

// One entry of the member table, and one term of the equality.
#define MORVAK_JSON_FIELD_OF_(Type, m)                                           \
  ::morvak::delivery::field<&Type::MORVAK_JSON_MEMBER_(m)>(MORVAK_JSON_NAME_(m), \
                                                           MORVAK_JSON_STR_(MORVAK_JSON_MEMBER_(m))),
#define MORVAK_JSON_EQUAL_OF_(Type, m) &&morvak_l_.MORVAK_JSON_MEMBER_(m) == morvak_r_.MORVAK_JSON_MEMBER_(m)

#define MORVAK_JSON_EXTERN_OF_(unused_, T) extern template struct ::morvak::delivery::JSONCodec<T>;
#define MORVAK_JSON_INSTANTIATE_OF_(unused_, T) template struct ::morvak::delivery::JSONCodec<T>;

// The member and its JSON name, for `member` and for `(member, "jsonName")`.
#define MORVAK_JSON_MEMBER_(m) MORVAK_JSON_CAT_(MORVAK_JSON_MEMBER_, MORVAK_JSON_IS_PAREN_(m))(m)
#define MORVAK_JSON_MEMBER_0(m) m
#define MORVAK_JSON_MEMBER_1(m) MORVAK_JSON_FIRST_(MORVAK_JSON_UNPAREN_ m)
#define MORVAK_JSON_NAME_(m) MORVAK_JSON_CAT_(MORVAK_JSON_NAME_, MORVAK_JSON_IS_PAREN_(m))(m)
#define MORVAK_JSON_NAME_0(m) #m
#define MORVAK_JSON_NAME_1(m) MORVAK_JSON_SECOND_(MORVAK_JSON_UNPAREN_ m, ~)

// 1 when x is written in parentheses, else 0: only then does the probe name
// before it expand, into two arguments that push the 1 into second place.
#define MORVAK_JSON_IS_PAREN_(x) MORVAK_JSON_SECOND_(MORVAK_JSON_PAREN_PROBE_ x, 0, ~)
#define MORVAK_JSON_PAREN_PROBE_(...) ~, 1

#define MORVAK_JSON_UNPAREN_(...) __VA_ARGS__
#define MORVAK_JSON_FIRST_(...) MORVAK_JSON_FIRST_I_(__VA_ARGS__)
#define MORVAK_JSON_FIRST_I_(a, ...) a
#define MORVAK_JSON_SECOND_(...) MORVAK_JSON_SECOND_I_(__VA_ARGS__)
#define MORVAK_JSON_SECOND_I_(a, b, ...) b
#define MORVAK_JSON_CAT_(a, b) MORVAK_JSON_CAT_I_(a, b)
#define MORVAK_JSON_CAT_I_(a, b) a##b
#define MORVAK_JSON_STR_(x) MORVAK_JSON_STR_I_(x)
#define MORVAK_JSON_STR_I_(x) #x

// op(Type, x) for each x of the list. The preprocessor forbids plain
// recursion, so each step leaves the next one as a name and a deferred "()"
// that the next rescan calls; the nested MORVAK_JSON_EXPAND_ rescans enough
// times for 256 members.
#define MORVAK_JSON_EACH_(op, Type, ...) \
  __VA_OPT__(MORVAK_JSON_EXPAND_(MORVAK_JSON_EACH_STEP_(op, Type, __VA_ARGS__)))
#define MORVAK_JSON_EACH_STEP_(op, Type, x, ...) \
  op(Type, x) __VA_OPT__(MORVAK_JSON_EACH_AGAIN_ MORVAK_JSON_PARENS_(op, Type, __VA_ARGS__))
#define MORVAK_JSON_EACH_AGAIN_() MORVAK_JSON_EACH_STEP_
#define MORVAK_JSON_PARENS_ ()
#define MORVAK_JSON_EXPAND_(...) \
  MORVAK_JSON_EXPAND4_(MORVAK_JSON_EXPAND4_(MORVAK_JSON_EXPAND4_(MORVAK_JSON_EXPAND4_(__VA_ARGS__))))
#define MORVAK_JSON_EXPAND4_(...) \
  MORVAK_JSON_EXPAND3_(MORVAK_JSON_EXPAND3_(MORVAK_JSON_EXPAND3_(MORVAK_JSON_EXPAND3_(__VA_ARGS__))))
#define MORVAK_JSON_EXPAND3_(...) \
  MORVAK_JSON_EXPAND2_(MORVAK_JSON_EXPAND2_(MORVAK_JSON_EXPAND2_(MORVAK_JSON_EXPAND2_(__VA_ARGS__))))
#define MORVAK_JSON_EXPAND2_(...) \
  MORVAK_JSON_EXPAND1_(MORVAK_JSON_EXPAND1_(MORVAK_JSON_EXPAND1_(MORVAK_JSON_EXPAND1_(__VA_ARGS__))))
#define MORVAK_JSON_EXPAND1_(...) __VA_ARGS__
