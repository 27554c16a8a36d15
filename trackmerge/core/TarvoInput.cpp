/*
 * Turns a plate reader's device bus events into TarvoEventMessages and posts them on the Channel.
 * The adapter subscribes one static callback to two topics; the callback wraps the raw event in a
 * key lookup and hands that to parseTarvoEvent, which reads the fields through small strict
 * converters and gives up at the first required one that is missing or malformed. Parsing works on
 * the lookup and a clock conversion alone, so it runs without a device bus. The timestamp key that
 * can be read decides which of two field sets the rest of the event must have.
 */
#include "trackmerge/core/TarvoInput.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/SystemHelpers.h"

namespace trackmerge {

namespace {

// Longer texts than this count as missing.
constexpr std::size_t kMaxValueLength = 19;

// Accepts a text only when strtoll consumes it to the end, so "12" gives 12 while "12x" and ""
// give nothing. The length limit counts the sign too: a negative number may have at most 18
// digits.
std::optional<int64_t> integerValue(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > kMaxValueLength) return std::nullopt;
  // strtoll sets errno on overflow but does not reset it on success. Without this line an ERANGE
  // left by an earlier call would reject a good number.
  errno = 0;
  char* end = nullptr;
  // The largest int64_t, 9223372036854775807, has 19 digits and passes, while
  // "9999999999999999999" also has 19 but is clamped and sets ERANGE.
  const long long value = std::strtoll(text->c_str(), &end, 10);
  // 19 digits can exceed 64 bits: a clamped value is no value.
  if (errno == ERANGE || end != text->c_str() + text->size()) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Needs no errno check: an overflow such as "1e999" comes back as infinity, which the isfinite
// test refuses along with the texts "inf" and "nan" that strtod would accept.
std::optional<double> floatValue(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > kMaxValueLength) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Unlike the numeric converters this one lets an empty text through, so a key that is present but
// empty is told apart from an absent one. A text of 20 bytes is treated as absent, not shortened.
std::optional<std::string> textValue(const std::optional<std::string>& text) {
  if (!text || text->size() > kMaxValueLength) return std::nullopt;
  return text;
}

// Milliseconds of the wall clock as steady microseconds; nothing when the
// product does not fit.
std::optional<int64_t> eventTime(int64_t milliseconds, const std::function<int64_t(int64_t)>& toSteady) {
  // Integer division gives 9223372036854775, whose product with 1000 still fits. One more would
  // overflow a signed integer, which is undefined behaviour, so the range is tested before
  // multiplying.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000;
  if (milliseconds > limit || milliseconds < -limit) return std::nullopt;
  return toSteady(milliseconds * 1000);
}

}  // namespace

// Built on the first call and kept until the process ends, so callers may hold the reference. C++
// makes the initialisation of a local static thread-safe, and the const map can then be read from
// several threads without a lock.
const std::map<std::string, std::string>& countryTable() {
  static const std::map<std::string, std::string> table{
      {"ABW", "AW"}, {"AFG", "AF"}, {"AGO", "AO"}, {"AIA", "AI"}, {"ALA", "AX"}, {"ALB", "AL"}, {"AND", "AD"}, {"ARE", "AE"},
      {"ARG", "AR"}, {"ARM", "AM"}, {"ASM", "AS"}, {"ATA", "AQ"}, {"ATF", "TF"}, {"ATG", "AG"}, {"AUS", "AU"}, {"AUT", "AT"},
      {"AZE", "AZ"}, {"BDI", "BI"}, {"BEL", "BE"}, {"BEN", "BJ"}, {"BES", "BQ"}, {"BFA", "BF"}, {"BGD", "BD"}, {"BGR", "BG"},
      {"BHR", "BH"}, {"BHS", "BS"}, {"BIH", "BA"}, {"BLM", "BL"}, {"BLR", "BY"}, {"BLZ", "BZ"}, {"BMU", "BM"}, {"BOL", "BO"},
      {"BRA", "BR"}, {"BRB", "BB"}, {"BRN", "BN"}, {"BTN", "BT"}, {"BVT", "BV"}, {"BWA", "BW"}, {"CAF", "CF"}, {"CAN", "CA"},
      {"CCK", "CC"}, {"CHE", "CH"}, {"CHL", "CL"}, {"CHN", "CN"}, {"CIV", "CI"}, {"CMR", "CM"}, {"COD", "CD"}, {"COG", "CG"},
      {"COK", "CK"}, {"COL", "CO"}, {"COM", "KM"}, {"CPV", "CV"}, {"CRI", "CR"}, {"CUB", "CU"}, {"CUW", "CW"}, {"CXR", "CX"},
      {"CYM", "KY"}, {"CYP", "CY"}, {"CZE", "CZ"}, {"DEU", "DE"}, {"DJI", "DJ"}, {"DMA", "DM"}, {"DNK", "DK"}, {"DOM", "DO"},
      {"DZA", "DZ"}, {"ECU", "EC"}, {"EGY", "EG"}, {"ERI", "ER"}, {"ESH", "EH"}, {"ESP", "ES"}, {"EST", "EE"}, {"ETH", "ET"},
      {"FIN", "FI"}, {"FJI", "FJ"}, {"FLK", "FK"}, {"FRA", "FR"}, {"FRO", "FO"}, {"FSM", "FM"}, {"GAB", "GA"}, {"GBR", "GB"},
      {"GEO", "GE"}, {"GGY", "GG"}, {"GHA", "GH"}, {"GIB", "GI"}, {"GIN", "GN"}, {"GLP", "GP"}, {"GMB", "GM"}, {"GNB", "GW"},
      {"GNQ", "GQ"}, {"GRC", "GR"}, {"GRD", "GD"}, {"GRL", "GL"}, {"GTM", "GT"}, {"GUF", "GF"}, {"GUM", "GU"}, {"GUY", "GY"},
      {"HKG", "HK"}, {"HMD", "HM"}, {"HND", "HN"}, {"HRV", "HR"}, {"HTI", "HT"}, {"HUN", "HU"}, {"IDN", "ID"}, {"IMN", "IM"},
      {"IND", "IN"}, {"IOT", "IO"}, {"IRL", "IE"}, {"IRN", "IR"}, {"IRQ", "IQ"}, {"ISL", "IS"}, {"ISR", "IL"}, {"ITA", "IT"},
      {"JAM", "JM"}, {"JEY", "JE"}, {"JOR", "JO"}, {"JPN", "JP"}, {"KAZ", "KZ"}, {"KEN", "KE"}, {"KGZ", "KG"}, {"KHM", "KH"},
      {"KIR", "KI"}, {"KNA", "KN"}, {"KOR", "KR"}, {"KWT", "KW"}, {"LAO", "LA"}, {"LBN", "LB"}, {"LBR", "LR"}, {"LBY", "LY"},
      {"LCA", "LC"}, {"LIE", "LI"}, {"LKA", "LK"}, {"LSO", "LS"}, {"LTU", "LT"}, {"LUX", "LU"}, {"LVA", "LV"}, {"MAC", "MO"},
      {"MAF", "MF"}, {"MAR", "MA"}, {"MCO", "MC"}, {"MDA", "MD"}, {"MDG", "MG"}, {"MDV", "MV"}, {"MEX", "MX"}, {"MHL", "MH"},
      {"MKD", "MK"}, {"MLI", "ML"}, {"MLT", "MT"}, {"MMR", "MM"}, {"MNE", "ME"}, {"MNG", "MN"}, {"MNP", "MP"}, {"MOZ", "MZ"},
      {"MRT", "MR"}, {"MSR", "MS"}, {"MTQ", "MQ"}, {"MUS", "MU"}, {"MWI", "MW"}, {"MYS", "MY"}, {"MYT", "YT"}, {"NAM", "NA"},
      {"NCL", "NC"}, {"NER", "NE"}, {"NFK", "NF"}, {"NGA", "NG"}, {"NIC", "NI"}, {"NIU", "NU"}, {"NLD", "NL"}, {"NOR", "NO"},
      {"NPL", "NP"}, {"NRU", "NR"}, {"NZL", "NZ"}, {"OMN", "OM"}, {"PAK", "PK"}, {"PAN", "PA"}, {"PCN", "PN"}, {"PER", "PE"},
      {"PHL", "PH"}, {"PLW", "PW"}, {"PNG", "PG"}, {"POL", "PL"}, {"PRI", "PR"}, {"PRK", "KP"}, {"PRT", "PT"}, {"PRY", "PY"},
      {"PSE", "PS"}, {"PYF", "PF"}, {"QAT", "QA"}, {"REU", "RE"}, {"ROU", "RO"}, {"RUS", "RU"}, {"RWA", "RW"}, {"SAU", "SA"},
      {"SDN", "SD"}, {"SEN", "SN"}, {"SGP", "SG"}, {"SGS", "GS"}, {"SHN", "SH"}, {"SJM", "SJ"}, {"SLB", "SB"}, {"SLE", "SL"},
      {"SLV", "SV"}, {"SMR", "SM"}, {"SOM", "SO"}, {"SPM", "PM"}, {"SRB", "RS"}, {"SSD", "SS"}, {"STP", "ST"}, {"SUR", "SR"},
      {"SVK", "SK"}, {"SVN", "SI"}, {"SWE", "SE"}, {"SWZ", "SZ"}, {"SXM", "SX"}, {"SYC", "SC"}, {"SYR", "SY"}, {"TCA", "TC"},
      {"TCD", "TD"}, {"TGO", "TG"}, {"THA", "TH"}, {"TJK", "TJ"}, {"TKL", "TK"}, {"TKM", "TM"}, {"TLS", "TL"}, {"TON", "TO"},
      {"TTO", "TT"}, {"TUN", "TN"}, {"TUR", "TR"}, {"TUV", "TV"}, {"TWN", "TW"}, {"TZA", "TZ"}, {"UGA", "UG"}, {"UKR", "UA"},
      {"UMI", "UM"}, {"URY", "UY"}, {"USA", "US"}, {"UZB", "UZ"}, {"VAT", "VA"}, {"VCT", "VC"}, {"VEN", "VE"}, {"VGB", "VG"},
      {"VIR", "VI"}, {"VNM", "VN"}, {"VUT", "VU"}, {"WLF", "WF"}, {"WSM", "WS"}, {"YEM", "YE"}, {"ZAF", "ZA"}, {"ZMB", "ZM"},
      {"ZWE", "ZW"},
  };
  return table;
}

// The match is exact and case-sensitive: "DEU" gives "DE", while "deu" and "" give an empty
// string. Using find keeps an unknown code from being an error.
std::string countryAlpha2(const std::string& alpha3) {
  const auto& table = countryTable();
  const auto found = table.find(alpha3);
  return found == table.end() ? std::string() : found->second;
}

// Fields are checked in a fixed order: time, car id, then those of the detected format. The
// message is filled as the checks pass, and a failure discards it whole, so callers never see a
// partly filled one. toSteady is called once at most, and only for a time that fits in
// microseconds.
std::optional<TarvoEventMessage> parseTarvoEvent(const EventValueLookup& value,
                                                 const std::function<int64_t(int64_t)>& toSteady) {
  TarvoEventMessage message;
  std::optional<int64_t> milliseconds = integerValue(value("capture_timestamp"));
  // The fallback also applies when "capture_timestamp" is present but unreadable. Such an event is
  // then read as format 1 and must carry the coordinates and "lpText", not "text" and "carState".
  if (!milliseconds) {
    milliseconds = integerValue(value("timestamp"));
    if (milliseconds) message.format = 1;
  }
  if (!milliseconds) return std::nullopt;
  const std::optional<int64_t> time = eventTime(*milliseconds, toSteady);
  if (!time) return std::nullopt;
  message.time = *time;

  const std::optional<int64_t> carId = integerValue(value("carID"));
  // The id is required in both formats. Zero is a valid id; only negative numbers are refused.
  if (!carId || *carId < 0) return std::nullopt;
  message.carId = *carId;

  if (message.format == 0) {
    const auto text = textValue(value("text"));
    const auto carState = textValue(value("carState"));
    const auto country = textValue(value("country"));
    // Presence is what counts here. An empty plate text or country passes, but an empty state
    // fails the comparison on the next line.
    if (!text || !carState || !country) return std::nullopt;
    if (*carState != "new" && *carState != "update" && *carState != "lost") return std::nullopt;
    message.plateText = *text;
    message.carState = *carState;
    // A country that is not in the table does not reject the event; it leaves the field empty.
    message.country = countryAlpha2(*country);
    return message;
  }

  // The two arrays are read by the same index, so their order must stay in step: index 1 pairs
  // message.left with "coordinates_left". Swapping entries in one of them alone would store an
  // edge in the wrong field.
  double* const box[] = {&message.top, &message.left, &message.right, &message.bottom};
  const char* const keys[] = {"coordinates_top", "coordinates_left", "coordinates_right", "coordinates_bottom"};
  for (int i = 0; i < 4; ++i) {
    const std::optional<double> coordinate = floatValue(value(keys[i]));
    // Both limits are included, so "-1" and "1" are accepted and "1.01" drops the whole event.
    if (!coordinate || *coordinate < -1.0 || *coordinate > 1.0) return std::nullopt;
    *box[i] = *coordinate;
  }
  const auto text = textValue(value("lpText"));
  if (!text) return std::nullopt;
  message.plateText = *text;
  return message;
}

namespace {

// Builds an expression that asks for both topic keys and subscribes with it. If a key cannot be
// added, the subscription is skipped and the id stays 0, which also stands for a failed subscribe.
// The expression belongs to this function and is freed on either path.
bool subscribe(EventConsumer* consumer, const char* topic1, EventSubscriptionCallback callback, gpointer self) {
  SubscribeExpression* expression = subscribe_expression_new();
  const bool built = subscribe_expression_add_key_value(expression, "topic0", "ZentoSuite") &&
                     subscribe_expression_add_key_value(expression, "topic1", topic1);
  const guint id = built ? event_consumer_subscribe(consumer, expression, callback, self) : 0;
  subscribe_expression_free(expression);
  return id != 0;
}

}  // namespace

// A failed subscription is logged and does not throw, so the other topic is still tried and the
// adapter exists even with neither.
TarvoEventChannelAdapter::TarvoEventChannelAdapter() : consumer(event_consumer_new("trackmerge-tarvo-adapter")) {
  if (!subscribe(consumer, "TARVO.AllPlates", &TarvoEventChannelAdapter::onEvent, this)) {
    ovk::log::write(LOG_ERR, "TarvoEventChannelAdapter failed to subscribe to ZentoSuite:TARVO.AllPlates.\n");
  }
  if (!subscribe(consumer, "TARVO.RealTime", &TarvoEventChannelAdapter::onEvent, this)) {
    ovk::log::write(LOG_ERR, "TarvoEventChannelAdapter failed to subscribe to ZentoSuite:TARVO.Realtime.\n");
  }
}

TarvoEventChannelAdapter::~TarvoEventChannelAdapter() { event_consumer_free(consumer); }

// Static so that it can serve as a plain C callback. It ignores the instance pointer, because
// posting goes through the static Channel interface and no adapter state is needed.
void TarvoEventChannelAdapter::onEvent(DevbusEvent* event, gpointer) {
  // Captures the raw event pointer, so the lookup may be used only until event_free at the end of
  // this method. parseTarvoEvent calls it while running and does not keep it.
  const auto lookup = [event](const char* key) -> std::optional<std::string> {
    gchar* text = event_get_value(event, key);
    if (!text) return std::nullopt;
    // The text is copied before g_free releases the buffer; the returned string owns its own
    // bytes.
    std::string value(text);
    g_free(text);
    return value;
  };
  if (std::optional<TarvoEventMessage> message = parseTarvoEvent(lookup, systemToSteadyTime)) {
    Channel::sendMessage(std::make_shared<TarvoEventMessage>(std::move(*message)));
  } else {
    ovk::log::write(LOG_ERR, "Something when wrong when parsing the TARVO event.\n");
  }
  // Reached with and without a valid message, since the callback owns the event. It has to come
  // after parsing, which still reads from the event.
  event_free(event);
}

}  // namespace trackmerge
