// Identifiers of the window's resources and controls. Control ids are named
// after the controls of the form, as the tests find them.
#pragma once

#define IDI_QUORVANE 1

#define IDC_PANEL1 100
#define IDC_LABEL1 101
#define IDC_LABEL2 102
#define IDC_LABEL3 103
#define IDC_LABEL4 104
#define IDC_EDIT1 110
#define IDC_BUTTON1 111
#define IDC_BUTTON2 112
#define IDC_BUTTON3 113
#define IDC_COMBOBOX1 114
#define IDC_PROGRESSBAR1 115
