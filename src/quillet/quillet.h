// The logging library in one include: levels, formatters, writers, the
// logger, entries and the context settings.
#pragma once

#include "quillet/background_writer.h"
#include "quillet/batch.h"
#include "quillet/burst_log.h"
#include "quillet/count_lines.h"
#include "quillet/formatter.h"
#include "quillet/joined_lines.h"
#include "quillet/kept_lines.h"
#include "quillet/level.h"
#include "quillet/logger.h"
#include "quillet/relayed_lines.h"
#include "quillet/writer.h"
