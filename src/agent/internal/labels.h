// The Chinese words prompts and checks use for the plan's English values:
// categories, preferred periods and weekdays. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::agent {

// "周日" … "周六" for 0 (Sunday) to 6; "" for anything else.
std::string_view weekdayName(int64_t weekday);

// The label of a category ("study" → "学习"); "" for an unknown value.
std::string_view categoryLabel(std::string_view category);
// The label of a preferred period ("morning" → "早晨"); "" for an unknown value.
std::string_view periodLabel(std::string_view period);

// Weekdays as a person says them: "周末", "工作日", "每天", or the names
// Monday first joined with "、" ("周一、周三、周五").
std::string weekdaysText(std::vector<int64_t> weekdays);

}  // namespace tarvo::agent
