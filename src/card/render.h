#pragma once
// The forms of a card: one self-contained HTML page (inline CSS and SVG, no
// script, nothing fetched; a Content-Security-Policy that forbids any
// request), JSON for machines, and JUnit XML with one testcase per test
// description.
#include <string>

#include "card/limits.h"
#include "card/measurement.h"

namespace card {

std::string CardHtml(const Card &card, const LimitSet &limits);
std::string CardJson(const Card &card);
std::string CardJUnit(const Card &card);
// A few lines for a terminal: one per TD and the outcome.
std::string CardText(const Card &card);

}  // namespace card
