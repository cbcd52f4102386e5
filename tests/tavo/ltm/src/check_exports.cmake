# Checks the dynamic symbol table of liblumetra.so for the LTM control
# algorithm: every function of its interface is exported, the internal ones
# are not. Run with -DLIB=<path of liblumetra.so> -DNM=<nm>.
execute_process(COMMAND ${NM} -D --defined-only -C ${LIB}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()

set(ns "hardware::vantix::isp::blocks::disp_ltm::disp_ltm_control_v1::")
set(exported
  "ToneMappingCurve::ToneMappingCurve()"
  "ToneMappingCurve::SetAsLinearCurve()"
  "ToneMappingCurve::CreateFromSR("
  "ToneMappingCurve::CreateFromNormalizedLut("
  "GenerateBezierCurve("
  "CalculateCubicBezier("
  "LinearIntp("
  "InterpolateCurve(${ns}SampledCurve const&)"
  "InterpolateCurve(std::vector<std::pair<float, float>"
  "CurveBlending("
  "Lut1D("
  "CalculateSRCurve("
  "ConcateCurve("
  "CombineCurve("
  "AfComputer::UpdateLtmToneAdj("
  "CalculateHistogramOffset("
  "HistogramOffset("
  "HistogramRedistribution("
  "CalculateCDF("
  "GenerateLocalCurve("
  "GenerateLocalCurveOpt("
  "GetHistogramGridIndex("
  "LinearRegression("
  "EvenlySpacedLinearRegression("
  "BuildAffineTable("
  "BuildAffineTableOpt("
  "GetAffineGridIndex("
  "AffineGridSpatialSmooth("
  "bit_width("
  "AfComputer::RunDispLtmControlAlgorithm("
  "AfComputer::DumpLocalCurve"
  "UpdateDispLtmParameters(")
set(internal
  "AfComputer::ForceLocalCurve("
  "AfComputer::~AfComputer()"
  "DispLtmControlAlgoParameters::SetSrWithIntensity("
  "HasHistogramCounts(")

set(failures "")
foreach(name ${exported})
  string(FIND "${symbols}" " ${ns}${name}" found)
  if(found EQUAL -1)
    string(APPEND failures "not exported: ${name}\n")
  endif()
endforeach()
foreach(name ${internal})
  string(FIND "${symbols}" " ${ns}${name}" found)
  if(NOT found EQUAL -1)
    string(APPEND failures "exported but internal: ${name}\n")
  endif()
endforeach()

# Exactly the 32 functions (the default constructor appears twice, as the
# complete and the base object constructor).
string(REGEX MATCHALL "[^\n]*disp_ltm_control_v1::[^\n]*" lines "${symbols}")
list(LENGTH lines count)
if(NOT count EQUAL 33)
  string(APPEND failures "expected 33 symbols of the algorithm, found ${count}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
