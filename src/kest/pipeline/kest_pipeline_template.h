// The template head and name of KestPipelineBase, for the files that hold its
// member bodies. Deliberately without an include guard: each such file
// includes it where its bodies start and #undefs both macros at its end.
#define KEST_PIPELINE_TEMPLATE                                                                \
  template <typename Intf, typename Pipeline, typename CalData, typename DppT, typename DqeT, \
            typename PanelT>
#define KEST_PIPELINE KestPipelineBase<Intf, Pipeline, CalData, DppT, DqeT, PanelT>
