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

// The dialog that asks for an FPGA part's name.
#define IDD_PART 200
#define IDC_PART_PROMPT 201
#define IDC_PART_EDIT 202

// The commands of the window's shortcut menu: the run, the DCLK rates (the
// menu's rates from IDM_DCLK_FIRST on, in their order, and the start rate
// when it is none of them), the FPGA (none, a part, the menu's families from
// IDM_FPGA_FIRST_FAMILY on, in their order), and the look at the FPGA.
#define IDM_STREAMED_RUN 300
#define IDM_EXACT_RUN 301
#define IDM_DCLK_FIRST 310
#define IDM_DCLK_LAST 339
#define IDM_DCLK_START_RATE 340
#define IDM_FPGA_NONE 350
#define IDM_FPGA_PART 351
#define IDM_FPGA_FIRST_FAMILY 360
#define IDM_FPGA_LAST_FAMILY 399
#define IDM_CHECK_FPGA_STATE 400
