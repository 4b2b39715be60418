\name{symptom_visits}
\alias{symptom_visits}
\docType{data}
\title{Simulated Trial: Symptom-Free Visits by Treatment and Month}
\description{
  A simulated two-arm trial with repeated binary outcomes. 300 patients,
  randomised 1:1 to placebo or active treatment, are seen monthly from
  month 0 for 2 to 7 visits; at every visit the patient is symptom-free or
  not. Patients come from community practices or specialist clinics, and
  the specialist patients differ more among themselves: the SD of the
  patient's random intercept is 0.7 in community practices and 2.0 in
  specialist clinics, so \code{sd_formula = ~ site} has something to find.
}
\usage{symptom_visits}
\format{
  A data frame with 1505 rows, one per visit, and 5 variables:
  \describe{
    \item{\code{patient}}{integer, the patient (cluster) identifier, 1 to 300.}
    \item{\code{site}}{factor with levels \code{"community"} and \code{"specialist"}.}
    \item{\code{treatment}}{factor with levels \code{"placebo"} and \code{"active"}.}
    \item{\code{month}}{integer, months since the start, 0 to 6.}
    \item{\code{symptom_free}}{integer, 1 if the patient was symptom-free at the visit.}
  }
}
\details{
  Simulated from the conditional model: given the patient's effect
  \eqn{b \sim N(0, 1)}{b ~ N(0, 1)},
  \deqn{\mathrm{logit}\,P(\mathrm{symptom\ free}) = -0.6 + 0.10\,\mathrm{month}
    + 0.30\,\mathrm{month} \times \mathrm{active} + \sigma_{\mathrm{site}}\, b,}{logit P(symptom free) = -0.6 + 0.10 month + 0.30 month x active + sigma_site b,}
  with \eqn{\sigma}{sigma} = 0.7 (community) and 2.0 (specialist). The script
  \file{data-raw/make_dataset.R} of the source repository makes the data
  with a fixed seed.
}
\source{Simulated.}
\examples{
str(symptom_visits)
with(symptom_visits, tapply(symptom_free, list(month, treatment), mean))
}
\keyword{datasets}
