// Keeps the GUI library non-empty until its first window classes arrive.
namespace taliko_gui_placeholder { int unused = 0; }
