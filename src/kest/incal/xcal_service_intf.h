// What the pipeline reads of a cross-calibration run: its CGC and regamma
// tables in the calibration service's double-vector form.
#pragma once

#include <vector>

#include "platform/graphics_types.h"

namespace lumetra {

class IXcalService {
 public:
  virtual ~IXcalService() = default;
  // The CGC table of dataspace `ds` for the normal (nbm) or high brightness
  // mode: 3 x 4913 whole numbers. 0; -2 when the run holds no such table
  // (out is then empty).
  virtual int FetchCgcServiceLut(std::vector<double>& out, bool nbm, Dataspace ds) = 0;
  // The mode's regamma table at the stage positions x (absolute or step
  // form, largest input max_in): the native table in `native` and, for a
  // stage of fewer than 257 points, the table combined with a 2.2 EOTF in
  // `grey_tracking`. 0; -22 for positions that do not fit the run's table.
  virtual int FetchRegammaServiceLut(std::vector<double>& native,
                                     std::vector<double>& grey_tracking,
                                     const std::vector<unsigned>& x, unsigned max_in, bool nbm) = 0;
};

}  // namespace lumetra
