// The wire contract of the ingest and live-view messages, checked against hand-written field
// lists and hand-built wire bytes, so that a drifting number, type or label fails here rather than
// on the receiving end.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "stintra/ingest/v1/generic.pb.h"
#include "stintra/ingest/v1/session.pb.h"
#include "stintra/ingest/v1/telemetry.pb.h"
#include "stintra/timing/v1/live.pb.h"

namespace stintra::convert {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

namespace ingest = ::stintra::ingest::v1;
namespace timing = ::stintra::timing::v1;

// One message: the file it lives in and its fields as "number name [optional|repeated|oneof:x]
// type", separated by ";". Types are proto type names; messages and enums of the message's own
// package are given by their short name.
struct MessageSchema {
  // Proto file name that the message's descriptor must report, checked against
  // FileDescriptor::name.
  const char* file;
  // Pointer to the generated static descriptor() function, called only when a case runs.
  const Descriptor* (*descriptor)();
  // Contract text, looked up field by field by name. Entry order is free: for example, Session
  // lists 38 and 39 before 33.
  const char* fields;

  // gtest prints parameters through PrintTo in failure messages. This one prints the message's
  // full name instead of the struct's raw bytes.
  friend void PrintTo(const MessageSchema& s, std::ostream* os) {
    *os << s.descriptor()->full_name();
  }
};

// Expected file names, compared with what each generated descriptor reports.
constexpr const char* kGeneric = "stintra/ingest/v1/generic.proto";
constexpr const char* kSession = "stintra/ingest/v1/session.proto";
constexpr const char* kTelemetry = "stintra/ingest/v1/telemetry.proto";
constexpr const char* kLive = "stintra/timing/v1/live.proto";

// Numbering gaps, such as no field 9 in Telemetry, are part of the contract. Only the listed
// fields and their total count are checked. A type containing a dot, such as
// stintra.ingest.v1.Vector inside a timing message, is used as given rather than prefixed with the
// message's own package.
const MessageSchema kMessages[] = {
    {kGeneric, &ingest::Vector::descriptor, "1 x float; 2 y float; 3 z float"},
    {kSession, &ingest::Session::descriptor,
     "1 time google.protobuf.Timestamp; 2 server_name string; 3 server_ip string;"
     "4 server_port uint32; 5 num_players int32; 6 max_players int32; 7 session_time double;"
     "8 type SessionType; 9 track_name string; 10 max_laps int32; 11 lap_dist double;"
     "12 raining double; 13 ambient_temp double; 14 track_temp double;"
     "15 drivers repeated Driver; 30 game_type string; 31 rf2_meta RF2Meta;"
     "32 iracing_meta IRacingMeta; 38 assetto_corsa_meta AssettoCorsaMeta;"
     "39 assetto_corsa_dedicated_meta AssettoCorsaDedicatedMeta; 33 session_id string;"
     "34 max_duration_sec int32; 35 track_layout_name string; 36 track_native_id string;"
     "37 source_id string"},
    {kSession, &ingest::RF2Meta::descriptor,
     "1 game_mode uint32; 2 is_multiplayer bool; 3 player_name string; 4 session_started bool;"
     "5 dma_enabled bool; 6 plugin_version string; 7 status_message string;"
     "8 pit_speed_limit float; 9 start_et float; 10 cloudiness double; 11 wind_max_speed double;"
     "12 min_path_wetness double; 13 max_path_wetness double; 14 avg_path_wetness double"},
    {kSession, &ingest::AssettoCorsaMeta::descriptor,
     "1 player_name string; 2 player_surname string; 3 player_nick string; 4 car_model string;"
     "5 car_skin string; 6 ac_version string; 7 sm_version string; 8 is_timed_race bool;"
     "9 has_extra_lap bool; 10 pit_window_start int32; 11 pit_window_end int32"},
    {kSession, &ingest::AssettoCorsaDedicatedMeta::descriptor,
     "1 server_name string; 2 server_version uint32; 3 protocol_version uint32;"
     "4 track_name string; 5 track_config string; 6 session_index uint32;"
     "7 session_count uint32; 8 ambient_temp uint32; 9 road_temp uint32;"
     "10 weather_graphics string"},
    {kSession, &ingest::IRacingMeta::descriptor,
     "1 sub_session_id int64; 2 session_id int64; 3 series_id int32; 4 season_id int32;"
     "5 league_id int32; 6 official bool; 7 race_week int32; 8 event_type string;"
     "9 category string; 10 build_version string; 11 player_user_name string;"
     "12 player_irating int32; 13 player_license string"},
    {kSession, &ingest::Driver::descriptor,
     "1 id int32; 2 name string; 3 vehicle_name string; 4 vehicle_class string;"
     "5 total_laps int32; 6 sector Sector; 7 status Status; 8 best_sector1 double;"
     "9 best_sector2 double; 10 best_lap_time double; 11 last_sector1 double;"
     "12 last_sector2 double; 13 last_lap_time double; 14 cur_sector1 double;"
     "15 cur_sector2 double; 16 pits int32; 17 in_pits bool; 18 place uint32;"
     "19 time_behind_next double; 20 laps_behind_next int32; 21 time_behind_leader double;"
     "22 laps_behind_leader int32; 23 time_lap_started double; 24 count_lap CountLap;"
     "25 pos Vector; 26 local_vel Vector; 27 local_accel Vector; 28 car_number uint32;"
     "29 start_position uint32"},
    {kSession, &ingest::SessionList::descriptor, "1 sessions repeated Session"},
    {kSession, &ingest::SessionDelta::descriptor,
     "1 time google.protobuf.Timestamp; 5 num_players optional int32;"
     "7 session_time optional double; 9 track_name optional string; 12 raining optional double;"
     "13 ambient_temp optional double; 14 track_temp optional double;"
     "15 drivers repeated DriverDelta"},
    {kSession, &ingest::DriverDelta::descriptor,
     "1 id int32; 5 total_laps optional int32; 6 sector optional Sector;"
     "7 status optional Status; 8 best_sector1 optional double; 9 best_sector2 optional double;"
     "10 best_lap_time optional double; 11 last_sector1 optional double;"
     "12 last_sector2 optional double; 13 last_lap_time optional double;"
     "14 cur_sector1 optional double; 15 cur_sector2 optional double; 16 pits optional int32;"
     "17 in_pits optional bool; 18 place optional uint32; 19 time_behind_next optional double;"
     "20 laps_behind_next optional int32; 21 time_behind_leader optional double;"
     "22 laps_behind_leader optional int32; 23 time_lap_started optional double;"
     "24 count_lap optional CountLap; 25 start_position optional uint32"},
    {kSession, &ingest::SessionUpdate::descriptor,
     "1 server_name string; 2 snapshot oneof:payload Session; 3 delta oneof:payload SessionDelta"},
    {kSession, &ingest::SessionUpdateBatch::descriptor, "1 updates repeated SessionUpdate"},
    {kSession, &ingest::LapFrame::descriptor,
     "1 driver_id uint64; 2 driver_name string; 3 vehicle_name string; 4 track_name string;"
     "5 lap_number int32; 6 lap_time_ms uint32; 7 sector1_ms uint32; 8 sector2_ms uint32;"
     "9 sector3_ms uint32; 10 place_at_close uint32; 11 laps_behind_leader int32;"
     "12 gap_to_leader_ms int32; 13 count_lap CountLap; 14 in_pits bool;"
     "15 closed_at google.protobuf.Timestamp; 16 track_layout_name string;"
     "17 track_native_id string"},
    {kSession, &ingest::LapFrameBatch::descriptor, "1 frames repeated LapFrame"},
    {kTelemetry, &ingest::Telemetry::descriptor,
     "1 time google.protobuf.Timestamp; 2 driver_id uint64; 3 vehicle_name string;"
     "4 position Vector; 5 local_velocity Vector; 6 local_acceleration Vector;"
     "7 local_rotation Vector; 8 local_rotation_accel Vector; 10 throttle double;"
     "11 brake double; 12 steering double; 13 clutch double; 14 gear int32;"
     "15 unfiltered_throttle double; 16 unfiltered_brake double; 17 unfiltered_steering double;"
     "18 unfiltered_clutch double; 20 engine_rpm double; 21 engine_max_rpm double;"
     "22 engine_water_temp double; 23 engine_oil_temp double; 24 clutch_rpm double;"
     "25 engine_torque double; 26 max_gears uint32; 30 front_ride_height double;"
     "31 rear_ride_height double; 32 front_3rd_deflection double; 33 rear_3rd_deflection double;"
     "34 steering_shaft_torque double; 35 front_wing_height double; 36 front_downforce double;"
     "37 rear_downforce double; 38 drag double; 40 fuel double; 41 fuel_capacity double;"
     "42 rear_brake_bias double; 43 front_tire_compound string; 44 rear_tire_compound string;"
     "45 front_tire_compound_index uint32; 46 rear_tire_compound_index uint32;"
     "50 wheels repeated WheelTelemetry; 60 last_impact_time double;"
     "61 last_impact_magnitude double; 62 last_impact_position Vector;"
     "63 dent_severity repeated uint32; 70 turbo_boost_pressure double;"
     "71 battery_charge_fraction double; 72 electric_motor_torque double;"
     "73 electric_motor_rpm double; 74 electric_motor_temp double; 75 electric_water_temp double;"
     "76 electric_motor_state uint32; 80 speed_limiter bool; 81 headlights bool;"
     "82 overheating bool; 83 front_flap_activated bool; 84 rear_flap_activated bool;"
     "85 rear_flap_legal_status uint32; 90 lap_number int32; 91 elapsed_time double;"
     "92 delta_time double; 93 current_sector int32; 94 in_pit_lane bool;"
     "95 session_phase uint32; 110 euler Euler"},
    {kTelemetry, &ingest::WheelTelemetry::descriptor,
     "1 suspension_deflection double; 2 ride_height double; 3 suspension_force double;"
     "4 brake_temp double; 5 brake_pressure double; 6 rotation double;"
     "7 lateral_patch_vel double; 8 longitudinal_patch_vel double; 9 lateral_ground_vel double;"
     "10 longitudinal_ground_vel double; 11 camber double; 12 lateral_force double;"
     "13 longitudinal_force double; 14 tire_load double; 15 grip_fraction double;"
     "16 pressure double; 17 temperature repeated double; 18 wear double;"
     "19 surface_type uint32; 20 flat bool; 21 detached bool; 22 vertical_deflection double;"
     "23 toe double; 24 carcass_temperature double; 25 inner_layer_temperature repeated double"},
    {kTelemetry, &ingest::Euler::descriptor, "1 yaw double; 2 pitch double; 3 roll double"},
    {kTelemetry, &ingest::MotionFrame::descriptor,
     "1 time google.protobuf.Timestamp; 2 vehicle_name string; 3 position Vector;"
     "4 local_velocity Vector; 5 local_rotation Vector; 6 euler Euler; 10 throttle double;"
     "11 brake double; 12 steering double; 13 clutch double; 14 gear int32;"
     "15 unfiltered_throttle double; 16 unfiltered_brake double; 17 unfiltered_steering double;"
     "18 unfiltered_clutch double; 20 engine_rpm double; 30 lap_number int32;"
     "31 elapsed_time double; 32 delta_time double; 33 current_sector int32;"
     "34 in_pit_lane bool; 35 session_phase uint32"},
    {kTelemetry, &ingest::DetailFrame::descriptor,
     "1 time google.protobuf.Timestamp; 2 local_acceleration Vector;"
     "3 local_rotation_accel Vector; 10 engine_max_rpm optional double;"
     "11 engine_water_temp optional double; 12 engine_oil_temp optional double;"
     "13 clutch_rpm optional double; 14 engine_torque optional double;"
     "15 max_gears optional uint32; 20 front_ride_height optional double;"
     "21 rear_ride_height optional double; 22 front_3rd_deflection optional double;"
     "23 rear_3rd_deflection optional double; 24 steering_shaft_torque optional double;"
     "25 front_wing_height optional double; 26 front_downforce optional double;"
     "27 rear_downforce optional double; 28 drag optional double; 30 fuel optional double;"
     "31 fuel_capacity optional double; 32 rear_brake_bias optional double;"
     "40 front_tire_compound optional string; 41 rear_tire_compound optional string;"
     "42 front_tire_compound_index optional uint32; 43 rear_tire_compound_index optional uint32;"
     "50 last_impact_time optional double; 51 last_impact_magnitude optional double;"
     "52 last_impact_position Vector; 53 dent_severity repeated uint32;"
     "60 turbo_boost_pressure optional double; 61 battery_charge_fraction optional double;"
     "62 electric_motor_torque optional double; 63 electric_motor_rpm optional double;"
     "64 electric_motor_temp optional double; 65 electric_water_temp optional double;"
     "66 electric_motor_state optional uint32; 70 speed_limiter optional bool;"
     "71 headlights optional bool; 72 overheating optional bool;"
     "73 front_flap_activated optional bool; 74 rear_flap_activated optional bool;"
     "75 rear_flap_legal_status optional uint32; 80 wheels repeated WheelDetail"},
    {kTelemetry, &ingest::WheelDetail::descriptor,
     "1 wheel_index uint32; 2 suspension_deflection optional double;"
     "3 ride_height optional double; 4 suspension_force optional double;"
     "5 brake_temp optional double; 6 brake_pressure optional double; 7 rotation optional double;"
     "8 lateral_patch_vel optional double; 9 longitudinal_patch_vel optional double;"
     "10 lateral_ground_vel optional double; 11 longitudinal_ground_vel optional double;"
     "12 camber optional double; 13 lateral_force optional double;"
     "14 longitudinal_force optional double; 15 tire_load optional double;"
     "16 grip_fraction optional double; 17 pressure optional double;"
     "18 temperature repeated double; 19 wear optional double; 20 surface_type optional uint32;"
     "21 flat optional bool; 22 detached optional bool; 23 vertical_deflection optional double;"
     "24 toe optional double; 25 carcass_temperature optional double;"
     "26 inner_layer_temperature repeated double"},
    {kTelemetry, &ingest::TelemetrySample::descriptor,
     "1 driver_id uint64; 2 motion oneof:payload MotionFrame; 3 detail oneof:payload DetailFrame"},
    {kTelemetry, &ingest::TelemetrySampleBatch::descriptor, "1 samples repeated TelemetrySample"},
    {kLive, &timing::LiveSession::descriptor,
     "1 server_name string; 2 server_ip string; 3 server_port uint32; 4 num_players uint32;"
     "5 max_players uint32; 6 track_name string; 7 session_time double;"
     "8 session_type SessionType; 9 max_laps int32; 10 lap_dist double; 11 raining double;"
     "12 ambient_temp double; 13 track_temp double; 14 max_duration_sec int32;"
     "15 country_code string; 16 track_key string; 17 track_layout_name string;"
     "18 track_native_id string; 19 sim string; 20 source_id string"},
    {kLive, &timing::LiveTable::descriptor,
     "1 drivers repeated LiveTableDriver; 2 session_id string"},
    {kLive, &timing::LiveTableDriver::descriptor,
     "1 time google.protobuf.Timestamp; 2 position uint32; 3 driver_nation string;"
     "4 driver_color string; 5 driver_name string; 6 driver_no uint32; 7 vehicle_name string;"
     "8 tyre_compound string; 9 tyre_laps uint32; 10 best_lap double; 11 last_lap double;"
     "12 current_sector1 double; 13 current_sector2 double; 14 current_sector3 double;"
     "15 best_sector1 double; 16 best_sector2 double; 17 best_sector3 double; 18 gap double;"
     "19 gap_laps uint32; 20 interval double; 21 laps uint32; 22 pits uint32;"
     "23 top_speed double; 25 drs_state DRSState; 26 driver_id uint64; 27 last_sector1 double;"
     "28 last_sector2 double; 29 last_sector3 double; 30 status DriverStatus;"
     "31 status_reason string; 32 start_position uint32; 33 pos_gained sint32;"
     "34 in_pits bool; 35 class_key string; 36 class_display string; 37 speed_limiter bool;"
     "38 tyre_life_pct uint32; 39 tyre_temp_warning TyreWarning;"
     "40 pit_window_state PitWindowState"},
    {kLive, &timing::LiveTelemetrySample::descriptor,
     "1 time google.protobuf.Timestamp; 2 driver_id uint64;"
     "3 position stintra.ingest.v1.Vector; 4 local_velocity stintra.ingest.v1.Vector;"
     "16 local_acceleration stintra.ingest.v1.Vector; 5 throttle float; 6 brake float;"
     "7 steering float; 8 gear int32; 9 engine_rpm float; 10 fuel float;"
     "11 fuel_capacity float; 12 wheels repeated LiveWheelTelemetry; 13 lap_number int32;"
     "14 elapsed_time float; 15 current_sector int32; 17 front_ride_height float;"
     "18 rear_ride_height float; 19 front_downforce float; 20 rear_downforce float;"
     "21 front_tire_compound string; 22 rear_tire_compound string"},
    {kLive, &timing::LiveWheelTelemetry::descriptor,
     "1 brake_temp float; 2 pressure float; 3 wear float; 4 temperature repeated float"},
};

// Same idea for enums: the file an enum must live in, and its values as "NAME number" pairs
// separated by ";".
struct EnumSchema {
  const char* file;
  const EnumDescriptor* (*descriptor)();
  const char* values;

  friend void PrintTo(const EnumSchema& s, std::ostream* os) { *os << s.descriptor()->full_name(); }
};

// The ingest Status starts with STATUS_LIVE at 0, while the timing DriverStatus puts UNKNOWN at 0
// and LIVE at 1. The two enums cannot be cast into each other number for number.
const EnumSchema kEnums[] = {
    {kSession, &ingest::SessionType_descriptor,
     "SESSION_TYPE_PRACTICE 0; SESSION_TYPE_QUAL1 1; SESSION_TYPE_QUAL2 2; SESSION_TYPE_QUAL3 3;"
     "SESSION_TYPE_RACE 4"},
    {kSession, &ingest::Sector_descriptor, "SECTOR_1 0; SECTOR_2 1; SECTOR_3 2"},
    {kSession, &ingest::Status_descriptor,
     "STATUS_LIVE 0; STATUS_FINISHED 1; STATUS_DNF 2; STATUS_DQ 3; STATUS_DNS 4"},
    {kSession, &ingest::CountLap_descriptor,
     "DO_NOT_COUNT_LAP 0; COUNT_LAP_BUT_NOT_TIME 1; COUNT_LAP_AND_TIME 2"},
    {kLive, &timing::SessionType_descriptor,
     "SESSION_TYPE_PRACTICE 0; SESSION_TYPE_QUAL1 1; SESSION_TYPE_QUAL2 2; SESSION_TYPE_QUAL3 3;"
     "SESSION_TYPE_RACE 4"},
    {kLive, &timing::DriverStatus_descriptor,
     "DRIVER_STATUS_UNKNOWN 0; DRIVER_STATUS_LIVE 1; DRIVER_STATUS_FINISHED 2;"
     "DRIVER_STATUS_DNF 3; DRIVER_STATUS_DQ 4; DRIVER_STATUS_DNS 5"},
};

// One parsed entry of the contract text.
struct ExpectedField {
  int number;
  std::string name;
  std::string label;  // "", "optional", "repeated" or "oneof:<name>"
  std::string type;
};

// Splits the text at ";" and each entry at whitespace. Three words mean no label, and four put the
// label third. For example, "5 num_players optional int32" becomes {5, "num_players", "optional",
// "int32"}. An entry with any other word count, empty ones included, fails the test but is
// otherwise skipped. A non-numeric first word makes std::stoi throw.
std::vector<ExpectedField> ParseFields(std::string_view text) {
  std::vector<ExpectedField> out;
  std::istringstream entries{std::string(text)};
  for (std::string entry; std::getline(entries, entry, ';');) {
    std::istringstream words(entry);
    std::vector<std::string> w;
    for (std::string word; words >> word;)
      w.push_back(word);
    if (w.size() == 3) out.push_back({std::stoi(w[0]), w[1], "", w[2]});
    if (w.size() == 4) out.push_back({std::stoi(w[0]), w[1], w[2], w[3]});
    EXPECT_TRUE(w.size() == 3 || w.size() == 4) << "bad schema entry: " << entry;
  }
  return out;
}

// Type names found here are checked as scalar kinds. Any other name is taken as an enum or message
// and compared by full name.
const std::map<std::string, FieldDescriptor::Type, std::less<>> kScalarTypes = {
    {"double", FieldDescriptor::TYPE_DOUBLE}, {"float", FieldDescriptor::TYPE_FLOAT},
    {"int32", FieldDescriptor::TYPE_INT32},   {"int64", FieldDescriptor::TYPE_INT64},
    {"uint32", FieldDescriptor::TYPE_UINT32}, {"uint64", FieldDescriptor::TYPE_UINT64},
    {"sint32", FieldDescriptor::TYPE_SINT32}, {"bool", FieldDescriptor::TYPE_BOOL},
    {"string", FieldDescriptor::TYPE_STRING},
};

// Undotted names get the package of the message's own file. For example, "Driver" inside
// stintra.ingest.v1.Session becomes "stintra.ingest.v1.Driver", while "google.protobuf.Timestamp"
// is left as it is.
std::string QualifiedType(const Descriptor& message, const std::string& type) {
  return type.find('.') == std::string::npos ? message.file()->package() + "." + type : type;
}

// Hand-made wire encoding.

void AppendVarint(std::uint64_t v, std::string& out) {
  // Emits seven bits at a time, low bits first, with 0x80 marking every byte but the last. For
  // example, 200 becomes 0xC8 0x01.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendTag(int number, int wire_type, std::string& out) {
  // A field key is the number shifted left by three, ORed with the wire type. For example, field
  // 25 as a varint gives 200, which encodes as 0xC8 0x01.
  AppendVarint((static_cast<std::uint64_t>(number) << 3) | static_cast<unsigned>(wire_type), out);
}

template <typename T>
void AppendFixed(T v, std::string& out) {
  // The value's bits are reinterpreted as an unsigned integer of the same width, then emitted low
  // byte first, as the fixed32 and fixed64 wire types require.
  const auto bits =
      std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>(bits >> (8 * i)));
}

// A sample value of the field's type, encoded by hand as that field. The values read differently
// through types that share a wire type (int32 -2 reads as 4294967294 through uint32 and as another
// number through sint32). Repeated numbers are packed, as the standard encoding has them.
std::string EncodeSample(const FieldDescriptor& fd) {
  std::string value;
  // 0 is the varint wire type, 1 fixed64, 5 fixed32 and 2 length-delimited. Every integer, bool
  // and enum case leaves the default of 0.
  int wire_type = 0;
  switch (fd.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      AppendFixed(1.5, value);
      wire_type = 1;
      break;
    case FieldDescriptor::TYPE_FLOAT:
      AppendFixed(1.5f, value);
      wire_type = 5;
      break;
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
      // A negative int32 is sign-extended to 64 bits, giving a ten-byte varint. The round trip
      // below therefore also checks that the library writes int32 -2 in that same long form.
      AppendVarint(static_cast<std::uint64_t>(std::int64_t{-2}), value);
      break;
    case FieldDescriptor::TYPE_UINT32:
      AppendVarint(0xFFFFFFFFu, value);
      break;
    case FieldDescriptor::TYPE_UINT64:
      AppendVarint(UINT64_MAX, value);
      break;
    case FieldDescriptor::TYPE_SINT32:
      AppendVarint(3, value);  // zig-zag for -2
      break;
    case FieldDescriptor::TYPE_BOOL:
      AppendVarint(1, value);
      break;
    // 2 is a valid value of every enum checked here, so it reads back as a known value rather than
    // staying unknown.
    case FieldDescriptor::TYPE_ENUM:
      AppendVarint(2, value);
      break;
    case FieldDescriptor::TYPE_STRING:
      value = "ok";
      wire_type = 2;
      break;
    // An empty message encodes as its key followed by a zero length.
    default:  // a message: the empty one
      wire_type = 2;
  }
  std::string out;
  // A repeated number goes out as one packed, length-delimited record holding the sample twice, so
  // its length is twice the value's size. Repeated strings and messages are never packed and take
  // the single-element path below.
  if (fd.is_repeated() && wire_type != 2) {
    AppendTag(fd.number(), 2, out);
    AppendVarint(value.size() * 2, out);
    out += value + value;
    return out;
  }
  AppendTag(fd.number(), wire_type, out);
  // Only length-delimited values carry a length prefix. Varints and fixed values follow their key
  // directly.
  if (wire_type == 2) AppendVarint(value.size(), out);
  return out + value;
}

// Mirrors EncodeSample. Packed numbers must decode to two elements and strings or messages to one.
// Every sample value is nonzero, so HasField holds even for fields with implicit presence.
void ExpectSampleValue(const Message& m, const FieldDescriptor& fd) {
  const auto* r = m.GetReflection();
  if (fd.is_repeated()) {
    const int want =
        fd.type() == FieldDescriptor::TYPE_STRING || fd.type() == FieldDescriptor::TYPE_MESSAGE ? 1
                                                                                                : 2;
    EXPECT_EQ(r->FieldSize(m, &fd), want);
    return;
  }
  EXPECT_TRUE(r->HasField(m, &fd));
  switch (fd.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      EXPECT_EQ(r->GetDouble(m, &fd), 1.5);
      break;
    case FieldDescriptor::TYPE_FLOAT:
      EXPECT_EQ(r->GetFloat(m, &fd), 1.5f);
      break;
    case FieldDescriptor::TYPE_INT32:
      EXPECT_EQ(r->GetInt32(m, &fd), -2);
      break;
    case FieldDescriptor::TYPE_INT64:
      EXPECT_EQ(r->GetInt64(m, &fd), -2);
      break;
    case FieldDescriptor::TYPE_UINT32:
      EXPECT_EQ(r->GetUInt32(m, &fd), 0xFFFFFFFFu);
      break;
    case FieldDescriptor::TYPE_UINT64:
      EXPECT_EQ(r->GetUInt64(m, &fd), UINT64_MAX);
      break;
    case FieldDescriptor::TYPE_SINT32:
      EXPECT_EQ(r->GetInt32(m, &fd), -2);
      break;
    case FieldDescriptor::TYPE_BOOL:
      EXPECT_TRUE(r->GetBool(m, &fd));
      break;
    case FieldDescriptor::TYPE_STRING:
      EXPECT_EQ(r->GetString(m, &fd), "ok");
      break;
    case FieldDescriptor::TYPE_ENUM:
      EXPECT_EQ(r->GetEnumValue(m, &fd), 2);
      break;
    case FieldDescriptor::TYPE_MESSAGE:
      // A message field counts as present once it appears on the wire, even when empty.
      EXPECT_TRUE(r->HasField(m, &fd));
      break;
    default:
      ADD_FAILURE() << "unexpected type of " << fd.full_name();
  }
}

// "Driver" for stintra.ingest.v1.Driver, "SessionTypeTiming" for stintra.timing.v1.SessionType.
std::string CaseName(std::string_view full_name) {
  // Takes the part after the last dot. Names from the timing package get a "Timing" suffix,
  // because SessionType exists in both packages and gtest needs unique instance names.
  return std::string(full_name.substr(full_name.rfind('.') + 1)) +
         (full_name.starts_with("stintra.timing") ? "Timing" : "");
}

class MessageSchemaTest : public testing::TestWithParam<MessageSchema> {};

// For each contract field, checks the number, the type, the label and the presence rules. It then
// decodes hand-built bytes for the field and re-encodes them.
TEST_P(MessageSchemaTest, FieldsMatchTheContract) {
  const MessageSchema& schema = GetParam();
  const Descriptor* d = schema.descriptor();
  EXPECT_EQ(d->file()->name(), schema.file);

  const std::vector<ExpectedField> expected_fields = ParseFields(schema.fields);
  // The count check catches fields the descriptor has beyond the list. FindFieldByName below
  // catches listed fields that it lacks.
  EXPECT_EQ(d->field_count(), static_cast<int>(expected_fields.size()))
      << "fields beyond the contract";
  for (const ExpectedField& field : expected_fields) {
    SCOPED_TRACE(d->full_name() + "." + field.name);
    const FieldDescriptor* fd = d->FindFieldByName(field.name);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->number(), field.number);

    // Scalar names are matched to an exact FieldDescriptor type, so int32, sint32 and uint32
    // cannot stand in for one another. This matters because they share the varint wire type.
    if (const auto it = kScalarTypes.find(field.type); it != kScalarTypes.end()) {
      ASSERT_EQ(fd->type(), it->second) << fd->type_name();
    } else if (fd->type() == FieldDescriptor::TYPE_ENUM) {
      ASSERT_EQ(fd->enum_type()->full_name(), QualifiedType(*d, field.type));
    } else {
      // A field listed with a message name but declared as a scalar or enum fails here rather than
      // being compared by name.
      ASSERT_EQ(fd->type(), FieldDescriptor::TYPE_MESSAGE) << fd->type_name();
      ASSERT_EQ(fd->message_type()->full_name(), QualifiedType(*d, field.type));
    }

    // has_optional_keyword holds only for fields declared with proto3 `optional`.
    EXPECT_EQ(fd->is_repeated(), field.label == "repeated");
    EXPECT_EQ(fd->has_optional_keyword(), field.label == "optional");
    // real_containing_oneof skips the synthetic oneof that proto3 `optional` creates, so optional
    // fields are not reported as oneof members.
    const auto* oneof = fd->real_containing_oneof();
    EXPECT_EQ(oneof ? "oneof:" + oneof->name() : "",
              field.label.starts_with("oneof:") ? field.label : "");
    if (field.label == "optional") {
      EXPECT_TRUE(fd->has_presence());
    }
    // Unlabelled scalar, string and enum fields must have implicit presence, which is why zero
    // values are left off the wire. Message fields always have presence, so they are exempt.
    if (field.label.empty() && fd->type() != FieldDescriptor::TYPE_MESSAGE) {
      EXPECT_FALSE(fd->has_presence()) << "implicit presence expected";
    }

    // The field decoded from hand-built bytes, and encoded back to exactly those bytes.
    const std::string bytes = EncodeSample(*fd);
    // A fresh, empty message of the same type from the generated factory, owned by the unique_ptr.
    std::unique_ptr<Message> m(MessageFactory::generated_factory()->GetPrototype(d)->New());
    ASSERT_TRUE(m->ParseFromString(bytes));
    // Unknown fields mean the bytes did not match the field's number or wire type, e.g. a varint
    // sent at a message field's number.
    EXPECT_TRUE(m->GetReflection()->GetUnknownFields(*m).empty()) << "decoded as another field";
    ExpectSampleValue(*m, *fd);
    // Re-serialising must reproduce the bytes exactly. This checks packing, the ten-byte negative
    // int32 and the length prefixes.
    EXPECT_EQ(m->SerializeAsString(), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Ingest, MessageSchemaTest, testing::ValuesIn(kMessages),
                         [](const testing::TestParamInfo<MessageSchema>& p) {
                           return CaseName(p.param.descriptor()->full_name());
                         });

class EnumSchemaTest : public testing::TestWithParam<EnumSchema> {};

// Every listed name must exist with its number, and the value count must match, so an extra enum
// value also fails.
TEST_P(EnumSchemaTest, ValuesMatchTheContract) {
  const EnumSchema& schema = GetParam();
  const EnumDescriptor* e = schema.descriptor();
  EXPECT_EQ(e->file()->name(), schema.file);
  std::istringstream entries{std::string(schema.values)};
  int count = 0;
  for (std::string entry; std::getline(entries, entry, ';'); ++count) {
    std::istringstream words(entry);
    std::string name;
    int number = -1;
    words >> name >> number;
    const auto* v = e->FindValueByName(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v->number(), number) << name;
  }
  EXPECT_EQ(e->value_count(), count);
}

INSTANTIATE_TEST_SUITE_P(All, EnumSchemaTest, testing::ValuesIn(kEnums),
                         [](const testing::TestParamInfo<EnumSchema>& p) {
                           return CaseName(p.param.descriptor()->full_name());
                         });

// Each path has the gRPC form "/package.Service/Method". Every method must take a batch stream
// from the client and answer once with google.protobuf.Empty.
TEST(ServiceSchemaTest, ClientStreamsAnsweredWithEmpty) {
  struct Method {
    const char* path;
    const char* input;
  };
  const Method methods[] = {
      {"/stintra.ingest.v1.SessionService/StreamSessionUpdates",
       "stintra.ingest.v1.SessionUpdateBatch"},
      {"/stintra.ingest.v1.SessionService/StreamLapFrames", "stintra.ingest.v1.LapFrameBatch"},
      {"/stintra.ingest.v1.TelemetryService/StreamTelemetry",
       "stintra.ingest.v1.TelemetrySampleBatch"},
  };
  for (const Method& want : methods) {
    SCOPED_TRACE(want.path);
    const std::string path = want.path;
    // Splitting at the last slash gives the service's full name (skipping the leading slash) and
    // the method name.
    const std::size_t slash = path.rfind('/');
    const auto* service =
        DescriptorPool::generated_pool()->FindServiceByName(path.substr(1, slash - 1));
    ASSERT_NE(service, nullptr);
    const auto* method = service->FindMethodByName(path.substr(slash + 1));
    ASSERT_NE(method, nullptr);
    EXPECT_TRUE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
    EXPECT_EQ(method->input_type()->full_name(), want.input);
    EXPECT_EQ(method->output_type()->full_name(), "google.protobuf.Empty");
  }
  // The method counts rule out any further methods on either service.
  EXPECT_EQ(DescriptorPool::generated_pool()
                ->FindServiceByName("stintra.ingest.v1.SessionService")
                ->method_count(),
            2);
  EXPECT_EQ(DescriptorPool::generated_pool()
                ->FindServiceByName("stintra.ingest.v1.TelemetryService")
                ->method_count(),
            1);
}

// Literal bytes for the cases a decoder most easily gets wrong.

std::string Bytes(std::initializer_list<unsigned> bytes) {
  // Each value becomes one byte, so the literals below read as the wire bytes they stand for.
  std::string out;
  for (unsigned b : bytes)
    out.push_back(static_cast<char>(b));
  return out;
}

TEST(WireBytesTest, StartPositionIs25InDriverDeltaAnd29InDriver) {
  ingest::DriverDelta delta;
  // 0x08 0x07 is field 1 as a varint with value 7. 0xC8 0x01 is key 200, which is field 25 as a
  // varint, followed by the value 5.
  ASSERT_TRUE(delta.ParseFromString(Bytes({0x08, 0x07, 0xC8, 0x01, 0x05})));  // 1: 7, 25: 5
  EXPECT_EQ(delta.id(), 7);
  ASSERT_TRUE(delta.has_start_position());
  EXPECT_EQ(delta.start_position(), 5u);

  ingest::Driver driver;
  // 0xE8 0x01 is key 232, which is field 29 as a varint.
  ASSERT_TRUE(driver.ParseFromString(Bytes({0xE8, 0x01, 0x05})));  // 29: 5
  EXPECT_EQ(driver.start_position(), 5u);
  EXPECT_FALSE(driver.has_pos());

  // Field 25 of a Driver is `pos`, a message: a varint there is not a start position.
  ingest::Driver misread;
  // A varint where Driver expects the `pos` message is not an error. It is parsed into unknown
  // fields and start_position stays 0.
  ASSERT_TRUE(misread.ParseFromString(Bytes({0xC8, 0x01, 0x05})));
  EXPECT_EQ(misread.start_position(), 0u);
  EXPECT_FALSE(misread.GetReflection()->GetUnknownFields(misread).empty());
}

// With proto3 `optional`, values explicitly set to false or 0.0 are still written. Without the
// keyword, the same zeros would be left off the wire.
TEST(WireBytesTest, OptionalFieldsCarryPresenceEvenAtZero) {
  ingest::DriverDelta delta;
  delta.set_id(3);
  EXPECT_EQ(delta.SerializeAsString(), Bytes({0x08, 0x03}));
  delta.set_in_pits(false);
  delta.set_best_lap_time(0);
  // 17: false; 10: 0.0 as fixed64.
  EXPECT_EQ(delta.SerializeAsString(),
            Bytes({0x08, 0x03, 0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x01, 0x00}));

  ingest::DetailFrame frame;
  // 0xF1 0x01 is key 241, which is field 30 as fixed64. Reading it marks fuel present even though
  // the value is zero.
  ASSERT_TRUE(frame.ParseFromString(Bytes({0xF1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0})));  // 30: 0.0
  EXPECT_TRUE(frame.has_fuel());
  EXPECT_FALSE(frame.has_fuel_capacity());
  EXPECT_EQ(frame.fuel(), 0.0);
}

TEST(WireBytesTest, WheelDetailNumbersAreWheelTelemetryPlusOne) {
  // The same bytes read through both wheel messages show that field numbers are shifted by one
  // between them. Key 160 is field 20 as a varint.
  const std::string bytes = Bytes({0x08, 0x02, 0xA0, 0x01, 0x01});  // 1: 2, 20: 1
  ingest::WheelDetail detail;
  ASSERT_TRUE(detail.ParseFromString(bytes));
  EXPECT_EQ(detail.wheel_index(), 2u);
  ASSERT_TRUE(detail.has_surface_type());
  EXPECT_EQ(detail.surface_type(), 1u);

  // In WheelTelemetry, field 20 is the bool `flat`, so the value 1 reads as true. The varint at
  // field 1 does not match its double field there, and surface_type stays 0.
  ingest::WheelTelemetry full;
  ASSERT_TRUE(full.ParseFromString(bytes));
  EXPECT_TRUE(full.flat());
  EXPECT_EQ(full.surface_type(), 0u);
}

// Without proto3 `optional`, fields set to zero take no bytes at all, so the size is 0.
TEST(WireBytesTest, ImplicitFieldsAtZeroAreNotOnTheWire) {
  ingest::Driver driver;
  driver.set_id(0);
  driver.set_best_lap_time(0);
  driver.set_in_pits(false);
  EXPECT_EQ(driver.ByteSizeLong(), 0u);
}

// 0x0A 0x01 'a' is field 1, a string of length 1. 0x1A 0x00 is field 3, an empty SessionDelta,
// which selects the delta case of the oneof.
TEST(WireBytesTest, PayloadOneofs) {
  ingest::SessionUpdate update;
  // 1: "a", 3: empty SessionDelta.
  ASSERT_TRUE(update.ParseFromString(Bytes({0x0A, 0x01, 'a', 0x1A, 0x00})));
  EXPECT_EQ(update.server_name(), "a");
  EXPECT_EQ(update.payload_case(), ingest::SessionUpdate::kDelta);

  ingest::TelemetrySample sample;
  // 1: 9, 2: empty MotionFrame, then 3: empty DetailFrame; the last one wins.
  ASSERT_TRUE(sample.ParseFromString(Bytes({0x08, 0x09, 0x12, 0x00, 0x1A, 0x00})));
  EXPECT_EQ(sample.driver_id(), 9u);
  EXPECT_EQ(sample.payload_case(), ingest::TelemetrySample::kDetail);
}

// The outer key 0x0A with length 8 wraps the Timestamp. Inside are the key 0x08 plus five varint
// bytes for 1700000000, then 0x10 0x05, for 1+5+2 = 8 bytes.
TEST(WireBytesTest, TimestampIsSecondsAndNanos) {
  ingest::MotionFrame frame;
  // 1: { 1: 1700000000, 2: 5 }
  std::string bytes = Bytes({0x0A, 0x08, 0x08});
  AppendVarint(1'700'000'000, bytes);
  bytes += Bytes({0x10, 0x05});
  ASSERT_TRUE(frame.ParseFromString(bytes));
  EXPECT_EQ(frame.time().seconds(), 1'700'000'000);
  EXPECT_EQ(frame.time().nanos(), 5);
}

TEST(WireBytesTest, RepeatedNumbersArePacked) {
  ingest::WheelDetail wheel;
  wheel.add_temperature(1.5);
  wheel.add_temperature(1.5);
  // 0x92 0x01 is key 146, which is field 18 with the length-delimited wire type even though its
  // elements are doubles, followed by 16 bytes holding two fixed64 values.
  std::string want = Bytes({0x92, 0x01, 16});  // 18, length-delimited, two doubles
  AppendFixed(1.5, want);
  AppendFixed(1.5, want);
  EXPECT_EQ(wheel.SerializeAsString(), want);
}

}  // namespace
}  // namespace stintra::convert
