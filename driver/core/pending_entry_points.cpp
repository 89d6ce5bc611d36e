// The data-path operations that the control and minor requests hand work to
// (declared in datapath_entry.h) are all defined by the data path now; no
// stand-in is left here.
