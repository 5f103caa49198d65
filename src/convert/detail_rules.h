#pragma once

// The building blocks of the detail-frame tables: one rule per wire field says how the field is
// filled in a snapshot and which change lets it into a delta. A profile is then a table of rules,
// and snapshots, deltas and their wheel parts are loops over it.

#include <cmath>
#include <span>
#include <string>

#include "convert/text.h"
#include "convert/wire.h"
#include "model/model.h"
#include "stintra/ingest/v1/telemetry.pb.h"

namespace stintra::convert::internal {

template <typename Model, typename Frame>
struct FieldRule {
  // Sets the field from `cur`. Snapshots carry every field of their profile, zero values included.
  void (*snapshot)(const Model& cur, Frame& out);
  // Sets the field from `cur` when the change from `prev` passes the field's test; true if it did.
  bool (*delta)(const Model& prev, const Model& cur, Frame& out);
};

template <typename M>
struct MemberTraits;
template <typename C, typename V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;  // a function type for member functions
};

template <typename F>
struct ParameterOf;
template <typename R, typename A>
struct ParameterOf<R(A)> {
  using Type = A;
};

template <auto kMember>
using ClassOf = typename MemberTraits<decltype(kMember)>::Class;

template <auto kField, auto kFrameMember>
using RuleFor = FieldRule<ClassOf<kField>, ClassOf<kFrameMember>>;

// "> t": the absolute change exceeds t. A NaN on either side never passes (nor does a change
// between equal infinities), since every comparison with NaN is false.
inline bool ChangedBeyond(double prev, double cur, double tolerance) {
  return std::abs(cur - prev) > tolerance;
}

inline bool ChangedBeyond(const model::Vector& prev, const model::Vector& cur, double tolerance) {
  return ChangedBeyond(prev.X, cur.X, tolerance) || ChangedBeyond(prev.Y, cur.Y, tolerance) ||
         ChangedBeyond(prev.Z, cur.Z, tolerance);
}

// A scalar field set through its setter.
template <auto kField, auto kSet>
struct Scalar {
  using Model = ClassOf<kField>;
  using Frame = ClassOf<kSet>;
  using Arg = typename ParameterOf<typename MemberTraits<decltype(kSet)>::Value>::Type;

  static void Put(const Model& cur, Frame& out) { (out.*kSet)(static_cast<Arg>(cur.*kField)); }

  template <double kTolerance>
  static bool PutIfBeyond(const Model& prev, const Model& cur, Frame& out) {
    if (!ChangedBeyond(prev.*kField, cur.*kField, kTolerance)) return false;
    Put(cur, out);
    return true;
  }

  // Any inequality; for floats that includes a NaN on either side (NaN != NaN).
  static bool PutIfDiffers(const Model& prev, const Model& cur, Frame& out) {
    if (!(cur.*kField != prev.*kField)) return false;
    Put(cur, out);
    return true;
  }

  static bool Never(const Model&, const Model&, Frame&) { return false; }
};

// A text field set through its mutable accessor, repaired to valid UTF-8.
template <auto kField, auto kMutable>
struct Text {
  using Model = ClassOf<kField>;
  using Frame = ClassOf<kMutable>;

  static void Put(const Model& cur, Frame& out) { AssignText(cur.*kField, (out.*kMutable)()); }

  static bool PutIfDiffers(const Model& prev, const Model& cur, Frame& out) {
    if (cur.*kField == prev.*kField) return false;
    Put(cur, out);
    return true;
  }
};

// A Vector field: sent whole when any component changes beyond the tolerance.
template <auto kField, auto kMutable>
struct VectorField {
  using Model = ClassOf<kField>;
  using Frame = ClassOf<kMutable>;

  static void Put(const Model& cur, Frame& out) { SetVector(cur.*kField, (out.*kMutable)()); }

  template <double kTolerance>
  static bool PutIfBeyond(const Model& prev, const Model& cur, Frame& out) {
    if (!ChangedBeyond(prev.*kField, cur.*kField, kTolerance)) return false;
    Put(cur, out);
    return true;
  }
};

// The rules of the tables.

// "> t".
template <auto kField, auto kSet, double kTolerance>
inline constexpr RuleFor<kField, kSet> kBeyond{
    &Scalar<kField, kSet>::Put, &Scalar<kField, kSet>::template PutIfBeyond<kTolerance>};

// "differs" for codes, counts and flags; "exact" for floats.
template <auto kField, auto kSet>
inline constexpr RuleFor<kField, kSet> kDiffers{&Scalar<kField, kSet>::Put,
                                                &Scalar<kField, kSet>::PutIfDiffers};

// In snapshots only: never part of a delta.
template <auto kField, auto kSet>
inline constexpr RuleFor<kField, kSet> kSnapshotOnly{&Scalar<kField, kSet>::Put,
                                                     &Scalar<kField, kSet>::Never};

template <auto kField, auto kMutable>
inline constexpr RuleFor<kField, kMutable> kTextDiffers{&Text<kField, kMutable>::Put,
                                                        &Text<kField, kMutable>::PutIfDiffers};

// "Vector > t".
template <auto kField, auto kMutable, double kTolerance>
inline constexpr RuleFor<kField, kMutable> kVectorBeyond{
    &VectorField<kField, kMutable>::Put,
    &VectorField<kField, kMutable>::template PutIfBeyond<kTolerance>};

// A detail profile: which fields a source can fill, and their change tests.
struct DetailProfile {
  std::span<const FieldRule<model::Telemetry, ingestv1::DetailFrame>> fields;
  std::span<const FieldRule<model::WheelTelemetry, ingestv1::WheelDetail>> wheel_fields;
};

}  // namespace stintra::convert::internal
