#pragma once

// The task record and its repository interface live in rurov-core; the store
// implements them under their old names too.
#include "rurov/core/task.hpp"

namespace rurov::db {

using core::parse_task_status;
using core::SegmentRecord;
using core::Task;
using core::task_status_word;
using core::TaskRepository;
using core::TaskStatus;

}  // namespace rurov::db
