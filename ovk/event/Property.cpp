/*
 * Builds a value of one of four types and hands it back by type. The overload chosen by the
 * argument sets type_ and fills the matching field, while the other fields keep their defaults. A
 * typed read compares type_ with its own type, logs a mismatch and still returns its own field,
 * without converting or throwing.
 */
#include "ovk/event/Property.h"

#include "ovk/sys/Log.h"

namespace ovk::Event {

Property::Property(const std::string& name, const std::string& value, Tag tag)
    : type_(String), name_(name), tag_(tag), stringValue_(value) {}

// A null text becomes an empty one, since a std::string must not be built from a null pointer.
Property::Property(const std::string& name, const char* value, Tag tag)
    : Property(name, std::string(value != nullptr ? value : ""), tag) {}

Property::Property(const std::string& name, double value, Tag tag)
    : type_(Double), name_(name), tag_(tag), doubleValue_(value) {}

Property::Property(const std::string& name, int value, Tag tag)
    : type_(Integer), name_(name), tag_(tag), intValue_(value) {}

Property::Property(const std::string& name, bool value, Tag tag)
    : type_(Boolean), name_(name), tag_(tag), boolValue_(value) {}

// The pointer leads into this object, so it is valid only while the property lives. The caller
// picks the cast by getType(); for String it is a std::string, not characters.
const void* Property::getValuePointer() const {
  switch (type_) {
    case String:
      return &stringValue_;
    case Double:
      return &doubleValue_;
    case Integer:
      return &intValue_;
    case Boolean:
      return &boolValue_;
  }
  log::write(LOG_ERR, "Could not find correct data type to return a pointer of for property %s\n",
             name_.c_str());
  return nullptr;
}

std::string Property::getValueString() const {
  if (type_ != String) {
    log::write(LOG_ERR,
               "Attempting to get the wrong datatype, this property is not a string, property name: %s\n",
               name_.c_str());
  }
  // Empty for another type unless setValue stored a text: an Integer 7 reads as "" here, not "7".
  return stringValue_;
}

bool Property::getValueBool() const {
  if (type_ != Boolean) {
    log::write(LOG_ERR,
               "Attempting to get the wrong datatype, this property is not a bool, property name: %s\n",
               name_.c_str());
  }
  return boolValue_;
}

int Property::getValueInt() const {
  if (type_ != Integer) {
    log::write(LOG_ERR,
               "Attempting to get the wrong datatype, this property is not an int, property name: %s\n",
               name_.c_str());
  }
  return intValue_;
}

double Property::getValueDouble() const {
  if (type_ != Double) {
    log::write(LOG_ERR,
               "Attempting to get the wrong datatype, this property is not a double, property name: %s\n",
               name_.c_str());
  }
  return doubleValue_;
}

}  // namespace ovk::Event
