\name{model.frame.quibra}
\alias{model.frame.quibra}
\alias{model.matrix.quibra}
\alias{formula.quibra}
\alias{terms.quibra}
\title{Model Frame, Designs, Formulas and Terms of a quibra Fit}
\description{
  The data a \code{\link{quibra}} fit used, its two design matrices and the
  formulas and terms of its mean and SD models.
}
\usage{
\method{model.frame}{quibra}(formula, ...)
\method{model.matrix}{quibra}(object, component = c("mean", "sd"), ...)
\method{formula}{quibra}(x, component = c("mean", "sd"), ...)
\method{terms}{quibra}(x, component = c("mean", "sd"), ...)
}
\arguments{
  \item{formula, object, x}{a fit returned by \code{\link{quibra}}.}
  \item{component}{\code{"mean"} for the mean model (\code{formula} of
    the fit), \code{"sd"} for the model of the log random-intercept SD
    (\code{sd_formula}).}
  \item{...}{for \code{model.frame}, arguments \code{data},
    \code{subset} or \code{na.action} to build the frame of other data as
    the fit built its own (as for \code{lm} and \code{glm}); otherwise
    unused.}
}
\details{
  The model frame holds, for the rows that the fit used, the response, the
  variables of \code{formula} and of \code{sd_formula} and the cluster
  variable \code{id}, with the \code{"terms"} attribute of that joint
  formula; it is the component \code{model} of the fit, as for
  \code{glm}. (Which model was fitted, \code{"marginal"} or
  \code{"conditional"}, is the component \code{parameterisation}.)

  \code{model.matrix} gives \eqn{X}{X}, the design of the mean model, or
  \eqn{Z}{Z}, that of the log SD, with the attributes \code{"assign"} and
  \code{"contrasts"} of \code{model.matrix}.  The fit does not keep them:
  they are rebuilt from the model frame, by the fit's terms and contrasts,
  at each call.

  \code{update} works as for \code{glm}, through the fit's call and
  \code{formula}: \code{update(fit, . ~ . - x)} changes the mean model,
  \code{update(fit, sd_formula = ~ 1)} the SD model and
  \code{update(fit, model = "conditional")} the parameterisation.
}
\value{
  A data frame (\code{model.frame}), a matrix (\code{model.matrix}), a
  formula or a \code{"terms"} object.
}
\seealso{\code{\link{quibra}}, \code{\link{quibra-methods}},
  \code{\link{anova.quibra}}}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, sd_formula = ~ site, nquad = 10)
str(model.frame(fit))
head(model.matrix(fit))
head(model.matrix(fit, component = "sd"))
formula(fit)
formula(fit, component = "sd")
attr(terms(fit), "term.labels")
coef(update(fit, . ~ . - month:treatment))
}
\keyword{models}
